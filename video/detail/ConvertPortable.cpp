// The exact integer form (ExactColour.h), one pixel at a time: the path for
// CPUs without AVX2. Its per-pixel functions also finish the rows the SIMD
// paths' steps do not cover.
#include <cstddef>

#include "video/detail/ConvertKernels.h"
#include "video/detail/ExactColour.h"

namespace tavrin::video::detail {
namespace {

template <PixelOrder order>
void convertRegion(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src.data + static_cast<size_t>(y) * src.stride;
    uint8_t* yRow = out.y + static_cast<size_t>(y) * out.lumaStride;
    for (int x = 0; x < width; ++x) yRow[x] = exactLuma<order>(row + 4 * static_cast<size_t>(x));
    if (y % 2 != 0) continue;
    const size_t chromaRow = static_cast<size_t>(y / 2) * out.chromaStride;
    for (int x = 0; x < width; x += 2) {
      exactChroma<order>(row + 4 * static_cast<size_t>(x), out.cb + chromaRow + x / 2,
                         out.cr + chromaRow + x / 2);
    }
  }
}

}  // namespace

void convertRegionPortable(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  if (src.order == PixelOrder::RGBA) {
    convertRegion<PixelOrder::RGBA>(src, width, height, out);
  } else {
    convertRegion<PixelOrder::BGRX>(src, width, height, out);
  }
}

}  // namespace tavrin::video::detail
