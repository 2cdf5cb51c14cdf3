#include "video/I420Picture.h"

#include <algorithm>

namespace tavrin::video {

I420Picture I420Picture::Uninitialized(int width, int height) {
  I420Picture p;
  p.width_ = std::max(width, 0);
  p.height_ = std::max(height, 0);
  const size_t size = p.lumaSize() + 2 * p.chromaSize();
  // for_overwrite: the conversions write every sample, and zeroing 3 MB
  // first would cost about a fifth of the conversion itself.
  if (size > 0) p.buffer_ = std::make_unique_for_overwrite<uint8_t[]>(size);
  return p;
}

}  // namespace tavrin::video
