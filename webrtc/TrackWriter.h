// Writes a session's encoded frames to its video track, one writer at a
// time, with RTP timestamps that follow the instants the frames were
// sampled at (RFC 3550, section 5.1).
//
// Each sample carries the nominal frame duration, which advances the
// track's timestamp after that sample: 5999 per frame at 15 frames/s. When
// ticks were missed or frames skipped since the previous written sample, the
// time of those ticks has passed for the viewer too; before the sample the
// timestamp first advances by the frame durations of the ticks in between,
// so the RTP clock keeps pace with real time instead of falling behind
// whenever the machine cannot keep up or rate control skips.
//
// Thread-safe: capture loops that overlap after a reconnection share one
// writer, whose mutex keeps their writes apart (the track's timestamp and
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

  explicit TrackWriter(WriteFn write) : write_(std::move(write)) {}

  // Writes one access unit sampled at sampledAt, frameDuration apart from
  // its neighbours in the normal case.
  Error Write(std::span<const uint8_t> accessUnit, SteadyTime sampledAt, Nanoseconds frameDuration);

 private:
  WriteFn write_;
  std::mutex mu_;
  std::optional<SteadyTime> previous_;  // sampling instant of the last written sample
};

}  // namespace tavrin::webrtc
