/*
 * Starts Winsock on first use and turns Winsock error codes into Error values.
 */
#include "rtc/net/win/Winsock.h"

#include <mutex>

#include "common/Str.h"
#include "platform/win/WinText.h"

namespace tavrin::rtc::net::win {

Error EnsureWinsock() {
  static std::once_flag once;
  static int startupError = 0;
  // Concurrent callers wait here until the start-up is done, and its code is kept, so later calls
  // report the same failure.
  std::call_once(once, [] {
    WSADATA data{};
    startupError = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return startupError == 0 ? Error() : SocketError("WSAStartup", startupError);
}

Error SocketError(std::string_view what, int code) {
  return Error::New(Cat(what, ": ", platform::win::SystemErrorText(static_cast<DWORD>(code))));
}

}  // namespace tavrin::rtc::net::win
