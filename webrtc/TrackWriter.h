// Writes a session's encoded frames to its video track, one writer at a
// time, with RTP timestamps that follow the instants the frames were
// sampled at (RFC 3550, section 5.1).
//
// The timestamp of a frame is counted from the first frame's instant in
// whole units of the codec clock: floor(elapsed x 90,000 / 1 s). Adding a
// truncated step per frame instead (5999 at 15 frames/s, where a frame
// lasts 5999.99994 units) would lose 0.6 s an hour against real time, and
// skipped frames, missed ticks or a capture loop that starts again must
// not bend the clock either. Before each frame the track's timestamp is
// moved to the frame's instant by an empty sample (which sends nothing),
// and the frame itself advances it no further.
//
// Thread-safe: one mutex keeps writes apart (the track's timestamp and
// packetiser state are advanced by each write).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "common/Error.h"
#include "common/Time.h"
#include "rtc/media/LocalSampleTrack.h"

namespace tavrin::webrtc {

class TrackWriter {
 public:
  using WriteFn = std::function<Error(const rtc::media::Sample&)>;

  explicit TrackWriter(WriteFn write, uint32_t clockRate = 90'000)
      : write_(std::move(write)), clockRate_(clockRate) {}

  // Writes one access unit sampled at sampledAt. An instant before the
  // latest written one (a loop on another grid) keeps the timestamp where
  // it is: it never goes back.
  Error Write(std::span<const uint8_t> accessUnit, SteadyTime sampledAt);

  // Whole clock units in d, truncated; and the shortest duration the track
  // turns into exactly that many units.
  static uint64_t UnitsIn(Nanoseconds d, uint32_t clockRate);
  static Nanoseconds DurationOf(uint64_t units, uint32_t clockRate);

 private:
  WriteFn write_;
  const uint32_t clockRate_;
  std::mutex mu_;
  std::optional<SteadyTime> origin_;  // sampling instant of the first written frame
  uint64_t unitsWritten_ = 0;         // how far the timestamp has moved since then
};

}  // namespace tavrin::webrtc
