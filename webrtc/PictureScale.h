// Whether the path to the viewer carries the whole picture. Below a few
// hundred kbit/s the encoder cannot send a moving 1080p desktop as video:
// it skips picture after picture (a frame every second or two) and each
// frame that does go out is a burst the thin link queues for longer than a
// frame lasts. Half the size in each direction costs about a quarter of
// the bits, so the same rate carries a moving picture again.
//
// Decided before each picture from the rate the path estimate holds the
// encoder to: half size below kHalveBelow, the whole picture again from
// kWholeAbove or once the path no longer limits the rate. The rates are for
// a 1920x1088 picture and scale with the picture's area; a picture smaller
// than 640x360 is never halved. Each change costs the viewer a key frame,
// so the size holds for at least kHold.
//
// Pure: rates and instants in, the decision out. One owner.
#pragma once

#include <cstdint>
#include <optional>

#include "common/Time.h"

namespace tavrin::webrtc {

class PictureScale {
 public:
  static constexpr int64_t kHalveBelow = 500'000;
  static constexpr int64_t kWholeAbove = 900'000;
  static constexpr Nanoseconds kHold = std::chrono::seconds(3);

  PictureScale(int32_t width, int32_t height);

  // pathLimitedRate: the rate the estimate holds the encoder to, or nothing
  // while the path does not limit it. True while the picture is halved.
  bool Halved(std::optional<int64_t> pathLimitedRate, SteadyTime now);

 private:
  const bool mayHalve_;
  const int64_t halveBelow_;
  const int64_t wholeAbove_;
  bool halved_ = false;
  std::optional<SteadyTime> lastChange_;
};

}  // namespace tavrin::webrtc
