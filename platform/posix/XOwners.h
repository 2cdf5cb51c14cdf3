// Owners of Xlib objects, so that every way out of a function releases them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// Frees the image and the pixels Xlib allocated for it. An image whose
// pixels live elsewhere (shared memory) must have data cleared first.
struct XImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDestroyer>;

}  // namespace tavrin::platform
