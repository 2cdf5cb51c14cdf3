// Keeps X errors from ending the process.
//
// Xlib reports protocol errors and broken connections to process-wide
// handlers whose defaults print a message and exit, which a helper that
// merely captures the screen must never do. A trap installs its own
// protocol-error handler for its lifetime, records the first error of its
// display and forwards errors of other displays to the handler it replaced.
// SurviveConnectionLoss does the same for broken connections, for as long as
// the display is open; and a trap blocks the SIGPIPE a write to a vanished
// server would raise.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <string_view>

#include "common/Error.h"
#include "platform/posix/SigpipeGuard.h"

namespace tavrin::platform {

// From now until ForgetConnection(display), a broken connection to display
// calls onLost(display, data) and makes every later request on it fail at
// once, instead of exiting the process.
void SurviveConnectionLoss(Display* display, XIOErrorExitHandler onLost, void* data);
// After XCloseDisplay, which may itself find the connection broken.
void ForgetConnection(Display* display);

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has processed every request sent so far, then
  // returns the first error trapped since the last call as
  // "<operation>: <X error text>", or nil.
  Error Sync(std::string_view operation);
  // The same without the round trip, for requests that already waited for
  // their reply (every error before a reply arrives ahead of it).
  Error Take(std::string_view operation);

  struct State {
    Display* display = nullptr;
    bool trapped = false;
    unsigned char errorCode = 0, requestCode = 0, minorCode = 0;
    XErrorHandler previous = nullptr;
  };

 private:
  // Traps do not nest and only one is installed at a time in the process,
  // because the handler they replace is process-wide.
  std::unique_lock<std::mutex> lock_;
  State state_;
  // Every request goes out under a trap; a server that vanished must not
  // take the process with it.
  SigpipeGuard sigpipe_;
};

}  // namespace tavrin::platform
