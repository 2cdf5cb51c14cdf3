#include "webrtc/TrackWriter.h"

namespace tavrin::webrtc {

Error TrackWriter::Write(std::span<const uint8_t> accessUnit, SteadyTime sampledAt, Nanoseconds frameDuration) {
  std::lock_guard lock(mu_);
  if (previous_ && frameDuration.count() > 0 && sampledAt > *previous_) {
    // The previous sample's own duration already covered one tick; the
    // ticks after it (rounded to whole ones) are added before this sample.
    const Nanoseconds elapsed = sampledAt - *previous_;
    const int64_t ticks = (elapsed + frameDuration / 2) / frameDuration;
    // One empty sample per tick in between: each advances the timestamp
    // exactly as a written frame would (5999 at 15 frames/s).
    for (int64_t i = 1; i < ticks; ++i) {
      if (Error err = write_(rtc::media::Sample{{}, frameDuration})) return err;
    }
  }
  previous_ = sampledAt;
  return write_(rtc::media::Sample{rtc::rtp::ByteView(accessUnit.data(), accessUnit.size()), frameDuration});
}

}  // namespace tavrin::webrtc
