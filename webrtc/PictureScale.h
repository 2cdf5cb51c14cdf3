// Whether the path to the viewer carries the whole picture. Below a few
// hundred kbit/s the encoder cannot send a moving 1080p desktop as video:
// it skips picture after picture (a frame every second or two) and each
// frame that does go out is a burst the thin link queues for longer than a
// frame lasts. Half the size in each direction costs about a quarter of
// the bits, so the same rate carries a moving picture again.
//
// Decided before each picture from the rate the path estimate holds the
// encoder to and the share of it the encoder sends: half size below
// kHalveBelow while the encoder sends at least kFillingPercent of it; the
// whole picture again from kWholeAbove, once the path no longer limits the
// rate, or once the screen has gone still: the half picture sends under
// kIdlePercent of it and the loop hands over no more than kIdlePictures a
// second (its repeats of a still screen; an encoder that skips pictures of
// a moving one sends little too, but is anything but idle). A still
// screen's text should be sharp, and the estimate, which never grows far
// beyond what is sent, would keep it halved for good; anything busier would
// be halved again at once, the whole picture costing about four times the
// half, a key frame each way. The rates are for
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
  static constexpr int kFillingPercent = 60;
  static constexpr int kIdlePercent = 10;
  static constexpr int kIdlePictures = 3;

  PictureScale(int32_t width, int32_t height);

  // pathLimitedRate: the rate the estimate holds the encoder to, or nothing
  // while the path does not limit it; usedPercent: what the encoder sent
  // lately, in percent of its rate; picturesPerSecond: how many pictures it
  // was handed lately. True while the picture is halved.
  bool Halved(std::optional<int64_t> pathLimitedRate, int usedPercent, int picturesPerSecond, SteadyTime now);

 private:
  const bool mayHalve_;
  const int64_t halveBelow_;
  const int64_t wholeAbove_;
  bool halved_ = false;
  std::optional<SteadyTime> lastChange_;
};

}  // namespace tavrin::webrtc
