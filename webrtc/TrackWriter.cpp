#include "webrtc/TrackWriter.h"

namespace tavrin::webrtc {

Error TrackWriter::Write(std::span<const uint8_t> accessUnit, SteadyTime sampledAt, Nanoseconds frameDuration) {
  std::lock_guard lock(mu_);
  if (previous_ && frameDuration.count() > 0 && sampledAt > *previous_) {
    // The previous sample's own duration already covered one tick; the
    // ticks after it (rounded to whole ones) are added before this sample.
    const Nanoseconds elapsed = sampledAt - *previous_;
    const int64_t ticks = (elapsed + frameDuration / 2) / frameDuration;
    if (ticks >= 2) {
      const rtc::media::Sample gap{{}, frameDuration * (ticks - 1)};
      if (Error err = write_(gap)) return err;
    }
  }
  previous_ = sampledAt;
  return write_(rtc::media::Sample{rtc::rtp::ByteView(accessUnit.data(), accessUnit.size()), frameDuration});
}

}  // namespace tavrin::webrtc
