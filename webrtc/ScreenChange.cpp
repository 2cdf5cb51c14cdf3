#include "webrtc/ScreenChange.h"

#include <cstring>

namespace tavrin::webrtc {

bool ScreenChange::Changed(const video::RGBAImageView& view) {
  const size_t rowBytes = 4 * static_cast<size_t>(view.width > 0 ? view.width : 0);
  const size_t rows = static_cast<size_t>(view.height > 0 ? view.height : 0);
  const bool sameShape = valid_ && view.width == width_ && view.height == height_ && view.order == order_;
  if (!sameShape) {
    last_.resize(rowBytes * rows);
    width_ = view.width;
    height_ = view.height;
    order_ = view.order;
  }
  size_t y = 0;
  if (sameShape) {
    while (y < rows && std::memcmp(last_.data() + y * rowBytes, view.data + y * view.stride, rowBytes) == 0) ++y;
    if (y == rows) return false;
  }
  for (; y < rows; ++y) std::memcpy(last_.data() + y * rowBytes, view.data + y * view.stride, rowBytes);
  valid_ = true;
  return true;
}

}  // namespace tavrin::webrtc
