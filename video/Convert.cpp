/*
 * Turns an RGBA view into an I420 picture of a requested size, with the image at the top left and
 * black around it. The public functions pick the fastest conversion path the machine offers and
 * pass it to the detail versions, which tests or callers can also give a path of their own. There
 * the picture is allocated or reused, a kernel writes the region shared by source and target, and
 * the three planes are then filled outside that region. The two steps must agree on the region's
 * size, since the buffer starts out uninitialised or holding the previous frame.
 */
#include "video/Convert.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "video/detail/ConvertKernels.h"

namespace tavrin::video {
namespace detail {
namespace {

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;

// Fills the part of a width x height plane outside its top-left
// filledWidth x filledHeight region.
void fillOutside(uint8_t* plane, int stride, int width, int height, int filledWidth,
                 int filledHeight, uint8_t value) {
  for (int y = 0; y < height; ++y) {
    // Rows beside the image start after it, rows below it start at 0. For 1920x1072 in 1920x1080,
    // the first 1072 rows need nothing and the last 8 are filled whole; a filled size of 0x0
    // blanks the plane.
    const int from = y < filledHeight ? filledWidth : 0;
    if (from < width) {
      std::memset(plane + static_cast<size_t>(y) * stride + from, value, width - from);
    }
  }
}

}  // namespace

bool pathAvailable(ConvertPath path) {
  switch (path) {
    case ConvertPath::Reference:
    case ConvertPath::Portable:
      return true;
    case ConvertPath::AVX2:
      return avx2Available();
    case ConvertPath::AVX512:
      return avx512Available();
  }
  // Reached only by a value outside the enumerators.
  return false;
}

ConvertPath fastestPath() {
  if (avx512Available()) return ConvertPath::AVX512;
  return avx2Available() ? ConvertPath::AVX2 : ConvertPath::Portable;
}

I420Picture rgbaToYCbCrPaddedWith(ConvertPath path, const RGBAImageView& rgba, int targetWidth,
                                  int targetHeight) {
  I420Picture picture;
  rgbaToYCbCrPaddedInto(path, rgba, targetWidth, targetHeight, picture);
  return picture;
}

void rgbaToYCbCrPaddedInto(ConvertPath path, const RGBAImageView& rgba, int targetWidth, int targetHeight,
                           I420Picture& picture) {
  if (picture.Width() != targetWidth || picture.Height() != targetHeight) {
    picture = I420Picture::Uninitialized(targetWidth, targetHeight);
  }
  if (picture.Empty()) return;
  // The region both pictures share; a larger source is cut off.
  const bool valid = rgba.Valid();
  // An invalid view counts as 0x0, so no kernel reads its pixels and the fills below blacken the
  // whole picture.
  const int width = valid ? std::min(rgba.width, picture.Width()) : 0;
  const int height = valid ? std::min(rgba.height, picture.Height()) : 0;
  const PlaneSet planes{picture.Y(), picture.Cb(), picture.Cr(), picture.LumaStride(),
                        picture.ChromaStride()};
  if (width > 0 && height > 0) {
    switch (path) {
      case ConvertPath::Reference:
        convertRegionReference(rgba, width, height, planes);
        break;
      case ConvertPath::Portable:
        convertRegionPortable(rgba, width, height, planes);
        break;
      case ConvertPath::AVX2:
        // A false return means the kernel did not do the conversion, so the portable one covers
        // the whole region instead.
        if (!convertRegionAVX2(rgba, width, height, planes)) {
          convertRegionPortable(rgba, width, height, planes);
        }
        break;
      case ConvertPath::AVX512:
        if (!convertRegionAVX512(rgba, width, height, planes)) {
          convertRegionPortable(rgba, width, height, planes);
        }
        break;
    }
  }
  // Only the samples the conversion did not write: filling the whole picture
  // first would write a 1080p frame twice.
  fillOutside(picture.Y(), picture.LumaStride(), picture.Width(), picture.Height(), width, height,
              kBlackLuma);
  // Rounded up because an odd last column or row still has its own chroma sample: a width of 5
  // gives 3, and rounding down to 2 would let the fill overwrite the third with 128.
  const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  fillOutside(picture.Cb(), picture.ChromaStride(), picture.ChromaWidth(), picture.ChromaHeight(),
              chromaWidth, chromaHeight, kBlackChroma);
  fillOutside(picture.Cr(), picture.ChromaStride(), picture.ChromaWidth(), picture.ChromaHeight(),
              chromaWidth, chromaHeight, kBlackChroma);
}

}  // namespace detail

I420Picture rgbaToYCbCr(const RGBAImageView& rgba) {
  return detail::rgbaToYCbCrPaddedWith(detail::fastestPath(), rgba, rgba.width, rgba.height);
}

I420Picture rgbaToYCbCrPadded(const RGBAImageView& rgba, int targetWidth, int targetHeight) {
  return detail::rgbaToYCbCrPaddedWith(detail::fastestPath(), rgba, targetWidth, targetHeight);
}

void rgbaToYCbCrPaddedInto(const RGBAImageView& rgba, int targetWidth, int targetHeight, I420Picture& picture) {
  detail::rgbaToYCbCrPaddedInto(detail::fastestPath(), rgba, targetWidth, targetHeight, picture);
}

}  // namespace tavrin::video
