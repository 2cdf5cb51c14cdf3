// Owner of an Xlib connection, so that every way out of a function closes it.
#pragma once

#include <X11/Xlib.h>

#include <memory>

#include "platform/posix/SigpipeGuard.h"
#include "platform/posix/XErrorTrap.h"

namespace tavrin::platform {

struct DisplayCloser {
  void operator()(Display* display) const {
    {
      SigpipeGuard sigpipe;
      XCloseDisplay(display);  // may still find the connection broken
    }
    ForgetConnection(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

}  // namespace tavrin::platform
