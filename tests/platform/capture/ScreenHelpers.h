// What the capture tests do to an X server through connections of their
// own: fill the screen with a known pattern, define RandR monitors. Xlib's
// macros (Bool, None, Status) clash with GoogleTest, so no Xlib header is
// included here.
#pragma once

#include <cstdint>
#include <string>

#include "common/Error.h"

struct _XDisplay;

namespace tavrin::capturetest {

// A screen-filling pattern in which every pixel's colour depends on its
// position and a seed, so that a shifted, mirrored, stale or wrongly strided
// capture cannot match by accident.

// 0xRRGGBB of the pattern at (x, y).
uint32_t PatternColour(int x, int y, uint32_t seed);

// Draws the pattern over the whole root window of display through a
// connection of its own and waits until the server has drawn it.
Error DrawPattern(const std::string& display, uint32_t seed);

// A RandR monitor without outputs at the given desktop position, defined
// for the object's lifetime.
class ScopedMonitor {
 public:
  ScopedMonitor(const std::string& display, int x, int y, int width, int height);
  ~ScopedMonitor();
  ScopedMonitor(const ScopedMonitor&) = delete;
  ScopedMonitor& operator=(const ScopedMonitor&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  _XDisplay* display_;
  unsigned long name_ = 0;  // an Atom
};

}  // namespace tavrin::capturetest
