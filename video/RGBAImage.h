// A borrowed view of 32-bit pixels, as the screen-capture facility hands
// them over: rows top to bottom, pixels left to right, the pixel at (x, y)
// at byte offset y * stride + 4 * x. The view always starts at (0, 0); a
// caller wanting a sub-rectangle points data at its first pixel.
//
// The fourth byte of a pixel (alpha, or padding in the capture's native
// layout) is never read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::video {

// Byte order of the colour channels within a pixel. BGRX is what X11
// (MIT-SHM and GetImage on a 24/32-bit little-endian visual) delivers; the
// conversions read it directly so that no swizzle pass is needed.
enum class PixelOrder {
  RGBA,  // bytes R, G, B, A
  BGRX,  // bytes B, G, R, X
};

struct RGBAImageView {
  const uint8_t* data = nullptr;
  size_t stride = 0;  // bytes from one row to the next
  int width = 0;
  int height = 0;
  PixelOrder order = PixelOrder::RGBA;

  // Non-negative size, a stride that holds a row, and pixels to point at
  // unless the view is empty.
  bool Valid() const {
    if (width < 0 || height < 0) return false;
    if (width == 0 || height == 0) return true;
    return data != nullptr && stride >= 4 * static_cast<size_t>(width);
  }
};

}  // namespace tavrin::video
