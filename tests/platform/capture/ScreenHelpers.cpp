#include "ScreenHelpers.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

#include "common/Str.h"

namespace tavrin::capturetest {

uint32_t PatternColour(int x, int y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x9e3779b1u ^ static_cast<uint32_t>(y) * 0x85ebca77u ^ seed * 0xc2b2ae3du;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h & 0xffffff;
}

Error DrawPattern(const std::string& name, uint32_t seed) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return Error::New(Cat("cannot open X display ", name));
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  auto* pixels = static_cast<char*>(std::malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                               ZPixmap, 0, pixels, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) XPutPixel(image, x, y, PatternColour(x, y, seed));
  }
  const Window root = RootWindow(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XPutImage(display, root, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display, False);
  XFreeGC(display, gc);
  XDestroyImage(image);  // frees pixels too
  XCloseDisplay(display);
  return Error();
}

ScopedMonitor::ScopedMonitor(const std::string& display, int x, int y, int width, int height)
    : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) return;
  name_ = XInternAtom(display_, "TAVRIN-TEST", False);
  XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
  m->name = name_;
  m->x = x, m->y = y, m->width = width, m->height = height;
  m->mwidth = width / 4, m->mheight = height / 4;
  XRRSetMonitor(display_, DefaultRootWindow(display_), m);
  XRRFreeMonitors(m);
  XSync(display_, False);
}

ScopedMonitor::~ScopedMonitor() {
  if (display_ == nullptr) return;
  XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
  XCloseDisplay(display_);
}

}  // namespace tavrin::capturetest
