// The code paths behind the conversions, for Convert.cpp, the tests and the
// benchmark. Every kernel fills the top-left width x height region of the
// planes from the same region of the source (which must hold it) and writes
// nothing else.
#pragma once

#include <cstdint>

#include "video/I420Picture.h"
#include "video/RGBAImage.h"

namespace tavrin::video::detail {

struct PlaneSet {
  uint8_t* y;
  uint8_t* cb;
  uint8_t* cr;
  int lumaStride;
  int chromaStride;
};

enum class ConvertPath {
  Reference,  // the double formula itself, one pixel at a time
  Portable,   // exact integer arithmetic, plain C++
  AVX2,       // exact arithmetic, 32 pixels per step
  AVX512,     // the same with AVX-512 F/BW, 64 pixels per step
};

struct YCbCr {
  uint8_t y, cb, cr;
  bool operator==(const YCbCr&) const = default;
};

// The defining formula for one colour (compiled without contraction).
YCbCr referenceColour(uint8_t r, uint8_t g, uint8_t b);

void convertRegionReference(const RGBAImageView& src, int width, int height, const PlaneSet& out);
void convertRegionPortable(const RGBAImageView& src, int width, int height, const PlaneSet& out);
// False (and nothing written) when this build or this CPU lacks AVX2/FMA
// (AVX-512 F/BW as well for the second).
bool convertRegionAVX2(const RGBAImageView& src, int width, int height, const PlaneSet& out);
bool convertRegionAVX512(const RGBAImageView& src, int width, int height, const PlaneSet& out);
bool avx2Available();
bool avx512Available();

bool pathAvailable(ConvertPath path);
// The path rgbaToYCbCr and rgbaToYCbCrPadded use on this machine.
ConvertPath fastestPath();

// rgbaToYCbCrPadded through the given path (which must be available).
I420Picture rgbaToYCbCrPaddedWith(ConvertPath path, const RGBAImageView& rgba, int targetWidth,
                                  int targetHeight);
void rgbaToYCbCrPaddedInto(ConvertPath path, const RGBAImageView& rgba, int targetWidth, int targetHeight,
                           I420Picture& picture);

}  // namespace tavrin::video::detail
