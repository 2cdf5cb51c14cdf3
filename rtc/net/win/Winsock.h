// Winsock 2 set-up and error texts shared by this layer's Windows files.
#pragma once

#include <winsock2.h>

#include <string_view>

#include "common/Error.h"

namespace tavrin::rtc::net::win {

// Starts Winsock 2.2 once per process (it is never cleaned up: sockets may
// live until the process ends). Returns the start-up's error, if any.
Error EnsureWinsock();

// "<what>: <system message for code>"
Error SocketError(std::string_view what, int code);

}  // namespace tavrin::rtc::net::win
