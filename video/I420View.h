// A borrowed, read-only view of a planar YCbCr 4:2:0 picture with its own
// strides: what the encoder reads. Each plane span covers the bytes the
// view may be read from, so a consumer can check that the samples it needs
// are there before touching them.
#pragma once

#include <cstdint>
#include <span>

#include "video/I420Picture.h"

namespace tavrin::video {

struct I420View {
  std::span<const uint8_t> y, cb, cr;
  int yStride = 0;
  int cStride = 0;
  int width = 0;  // the picture's own bounds, from (0, 0)
  int height = 0;

  static I420View Of(const I420Picture& picture) {
    return I420View{picture.YPlane(),       picture.CbPlane(),   picture.CrPlane(), picture.LumaStride(),
                    picture.ChromaStride(), picture.Width(),     picture.Height()};
  }
};

}  // namespace tavrin::video
