// Text from outside the process (a viewer's input events, what an offer or
// the service names) made fit for the shared log file: it can neither
// forge lines nor fill the file, and a reader can still tell what arrived.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// Enough for any identifier or event name we expect; much less than a
// hostile field.
inline constexpr size_t kLogTextLimit = 256;

// Printable UTF-8 passes unchanged. Line feed, carriage return and tab
// become \n, \r and \t, a double quote \" and a backslash \\; other control
// characters (below 0x20, 0x7f) and bytes that are not valid UTF-8 become
// \xhh; C1 controls, line and paragraph separators and bidirectional
// overrides (which reorder or break a line on screen) become \uhhhh.
//
// At most maxBytes bytes of escaped text are kept, never ending inside an
// escape or a character; when some of the input is left out, the mark
// "...(+N bytes)" follows, N counting the input bytes not shown.
std::string EscapeLogText(std::string_view text, size_t maxBytes = kLogTextLimit);

}  // namespace tavrin
