// Whether the tests run under wine, which reproduces some Windows behaviour
// unfaithfully (pipe impersonation levels, console control events without a
// terminal, several monitors, the exact wording of system messages, the
// source address given to WSASendMsg): such tests skip themselves there
// with the reason.
#pragma once

#include <string>

namespace tavrin::testsupport {

// wine's version ("8.0"), or "" elsewhere (on Windows, ntdll exports
// wine_get_version only under wine).
std::string WineVersion();

inline bool UnderWine() { return !WineVersion().empty(); }

}  // namespace tavrin::testsupport
