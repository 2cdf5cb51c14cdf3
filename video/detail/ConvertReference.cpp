// The conversion formula as written, in double precision. This file is
// compiled with -ffp-contract=off: a fused multiply-add rounds once where
// the formula rounds twice, which changes 16 Y and 4 Cr values across the
// colour cube. Everything faster is checked against this.
#include <cstddef>

#include "video/detail/ConvertKernels.h"
#include "video/detail/ExactColour.h"

namespace tavrin::video::detail {

YCbCr referenceColour(uint8_t r, uint8_t g, uint8_t b) {
  const double R = r, G = g, B = b;
  const double y = (65.481 * R + 128.553 * G + 24.966 * B) / 255 + 16;
  const double cb = (-37.797 * R - 74.203 * G + 112 * B) / 255 + 128;
  const double cr = (112 * R - 93.786 * G - 18.214 * B) / 255 + 128;
  // The values lie within 16..240, so the conversion truncates toward zero.
  return {static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)};
}

void convertRegionReference(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  const int ri = redByte(src.order), bi = blueByte(src.order);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src.data + static_cast<size_t>(y) * src.stride;
    uint8_t* yRow = out.y + static_cast<size_t>(y) * out.lumaStride;
    const size_t chromaRow = static_cast<size_t>(y / 2) * out.chromaStride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = row + 4 * static_cast<size_t>(x);
      const YCbCr c = referenceColour(px[ri], px[1], px[bi]);
      yRow[x] = c.y;
      if (y % 2 == 0 && x % 2 == 0) {
        out.cb[chromaRow + x / 2] = c.cb;
        out.cr[chromaRow + x / 2] = c.cr;
      }
    }
  }
}

}  // namespace tavrin::video::detail
