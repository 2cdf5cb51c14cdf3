#include "video/Halve.h"

#include <algorithm>

namespace tavrin::video {

namespace {

// One plane: dst (dw x dh, stride dw) from src (sw x sh, stride sw).
void halvePlane(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
  if (sw <= 0 || sh <= 0) return;
  const int lastRow = (sh - 1) / 2, lastCol = (sw - 1) / 2;  // the last whole-or-half block
  for (int y = 0; y < dh; ++y) {
    const int by = std::min(y, lastRow);
    const uint8_t* r0 = src + static_cast<size_t>(2 * by) * static_cast<size_t>(sw);
    const uint8_t* r1 = src + static_cast<size_t>(std::min(2 * by + 1, sh - 1)) * static_cast<size_t>(sw);
    uint8_t* out = dst + static_cast<size_t>(y) * static_cast<size_t>(dw);
    for (int x = 0; x < dw; ++x) {
      const int bx = std::min(x, lastCol);
      const int x0 = 2 * bx, x1 = std::min(2 * bx + 1, sw - 1);
      out[x] = static_cast<uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
    }
  }
}

}  // namespace

void HalveInto(const I420Picture& src, int width, int height, I420Picture& dst) {
  if (dst.Width() != width || dst.Height() != height) dst = I420Picture::Uninitialized(width, height);
  if (dst.Empty()) return;
  halvePlane(src.Y(), src.Width(), src.Height(), dst.Y(), dst.Width(), dst.Height());
  halvePlane(src.Cb(), src.ChromaWidth(), src.ChromaHeight(), dst.Cb(), dst.ChromaWidth(), dst.ChromaHeight());
  halvePlane(src.Cr(), src.ChromaWidth(), src.ChromaHeight(), dst.Cr(), dst.ChromaWidth(), dst.ChromaHeight());
}

}  // namespace tavrin::video
