// Tells whether the captured screen differs from the picture last sent, so
// that a still desktop (the usual case while someone is helped) is not
// converted and encoded fifteen times a second.
//
// The comparison reads the capture row by row against a copy of the last
// sent one and stops at the first row that differs; from there on it copies
// the new rows instead. An unchanged 1920x1080 screen costs one pass over
// both buffers (16 MB read); a changed one a partial compare and a copy.
//
// One per capture loop; not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "video/RGBAImage.h"

namespace tavrin::webrtc {

class ScreenChange {
 public:
  // True when view differs from the remembered picture (or there is none);
  // view is remembered either way.
  bool Changed(const video::RGBAImageView& view);
  // The next picture counts as changed (the last one never reached the
  // viewer: its encode failed or rate control skipped it).
  void Forget() { valid_ = false; }

 private:
  std::vector<uint8_t> last_;  // rows packed, 4 bytes a pixel
  int width_ = 0;
  int height_ = 0;
  video::PixelOrder order_ = video::PixelOrder::RGBA;
  bool valid_ = false;
};

}  // namespace tavrin::webrtc
