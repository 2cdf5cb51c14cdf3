// The conversion formula as written, in double precision. This file is
// compiled with -ffp-contract=off: a fused multiply-add rounds once where
// the formula rounds twice, which changes 16 Y and 4 Cr values across the
// colour cube. Everything faster is checked against this.
#include <cstddef>

#include "video/detail/ConvertKernels.h"
#include "video/detail/ExactColour.h"

namespace tavrin::video::detail {

namespace {

// The formula's three lines, each evaluated left to right as written.
uint8_t luma(double R, double G, double B) {
  return static_cast<uint8_t>((65.481 * R + 128.553 * G + 24.966 * B) / 255 + 16);
}
uint8_t blueDifference(double R, double G, double B) {
  return static_cast<uint8_t>((-37.797 * R - 74.203 * G + 112 * B) / 255 + 128);
}
uint8_t redDifference(double R, double G, double B) {
  return static_cast<uint8_t>((112 * R - 93.786 * G - 18.214 * B) / 255 + 128);
}

}  // namespace

// The values lie within 16..240, so each conversion truncates toward zero.
YCbCr referenceColour(uint8_t r, uint8_t g, uint8_t b) {
  return {luma(r, g, b), blueDifference(r, g, b), redDifference(r, g, b)};
}

void convertRegionReference(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  const int ri = redByte(src.order), bi = blueByte(src.order);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src.data + static_cast<size_t>(y) * src.stride;
    uint8_t* yRow = out.y + static_cast<size_t>(y) * out.lumaStride;
    const size_t chromaRow = static_cast<size_t>(y / 2) * out.chromaStride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = row + 4 * static_cast<size_t>(x);
      yRow[x] = luma(px[ri], px[1], px[bi]);
      // Only the top-left pixel of each 2 x 2 block supplies chroma.
      if (y % 2 == 0 && x % 2 == 0) {
        out.cb[chromaRow + x / 2] = blueDifference(px[ri], px[1], px[bi]);
        out.cr[chromaRow + x / 2] = redDifference(px[ri], px[1], px[bi]);
      }
    }
  }
}

}  // namespace tavrin::video::detail
