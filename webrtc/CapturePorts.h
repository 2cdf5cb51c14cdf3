// What the capture loop needs from the world, as small interfaces, so that
// the loop runs in tests without an X server, OpenH264 or a network: a
// ticker that reports the instant each frame is sampled at, an encoder,
// and the session's track writer (TrackWriter.h). Screen capture is
// platform::ScreenCapturer itself, which tests subclass.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/Result.h"
#include "common/Signal.h"
#include "common/Str.h"
#include "common/Ticker.h"
#include "common/Time.h"
#include "platform/ScreenCapture.h"
#include "video/H264Encoder.h"
#include "video/I420Picture.h"
#include "webrtc/PictureScale.h"

namespace tavrin::webrtc {

// A periodic ticker that drops missed ticks.
class FrameTicker {
 public:
  virtual ~FrameTicker() = default;
  // Waits for the next tick or for stop. Returns the tick's instant on the
  // ticker's grid (the latest grid point that has passed, so the instants of
  // one ticker are whole periods apart), or nullopt once stop has fired.
  virtual std::optional<SteadyTime> Wait(const OneShot& stop) = 0;
  virtual void Stop() = 0;
};

// The ticker on the steady clock. Its first tick is due at once: the
// viewer's first picture should not wait a whole period after the
// connection comes up (67 ms at 15 frames/s).
class SteadyFrameTicker final : public FrameTicker {
 public:
  explicit SteadyFrameTicker(Nanoseconds period)
      : schedule_(SteadyClock::now() - period, period), period_(period) {}
  std::optional<SteadyTime> Wait(const OneShot& stop) override;
  void Stop() override {}  // nothing runs between two waits

 private:
  TickSchedule schedule_;
  Nanoseconds period_;
};

using TickerFactory = std::function<std::unique_ptr<FrameTicker>(Nanoseconds period)>;
using CapturerFactory = std::function<Result<std::unique_ptr<platform::ScreenCapturer>>()>;
using Clock = std::function<SteadyTime()>;

// The session's encoder as the capture loop uses it.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual int32_t Width() const = 0;   // multiples of 16
  virtual int32_t Height() const = 0;
  // How many pictures a second the loop hands over at most (its tick
  // rate); rate control spreads the bit rate over that many. An error once
  // closed.
  virtual Error SetFrameRate(int fps) = 0;
  // An access unit, possibly empty (a skipped frame); an error once closed.
  // sampledAt is the tick the picture was captured at.
  virtual Result<std::vector<uint8_t>> Encode(const video::I420Picture& picture, SteadyTime sampledAt) = 0;
  // Makes the next encoded frame an IDR; an error once closed.
  virtual Error ForceIntraFrame() = 0;
  // The rate the path estimate holds the encoder to, when it holds it under
  // the rate it started at (the preset's); nothing while the path is not
  // what limits it.
  virtual std::optional<int64_t> PathLimitedRate() const { return std::nullopt; }
  // Called before each picture with its tick: the encoder follows the path
  // estimate and answers the size of the picture it takes now, Width() x
  // Height() or half that (rounded up to 16) while the path is too thin for
  // the whole picture. A change of size makes the next frame an IDR.
  virtual std::pair<int32_t, int32_t> FollowPath(SteadyTime) { return {Width(), Height()}; }
};

// Over the OpenH264 encoder the session owns (shared: Stop closes it while
// a loop may still hold it).
// target, when given, is the rate the path to the viewer carries now; it is
// read before each picture, on the loop's thread, and a change of a few
// percent or more becomes the encoder's rate.
class H264FrameEncoder final : public FrameEncoder {
 public:
  using TargetRate = std::function<std::optional<int64_t>()>;
  // pathLimited: the target while the path, not the preset, limits it.
  explicit H264FrameEncoder(std::shared_ptr<video::H264Encoder> encoder, TargetRate target = {},
                            TargetRate pathLimited = {});
  // The size the encoder was made with; FollowPath may halve what it takes.
  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  Error SetFrameRate(int fps) override { return encoder_->SetFrameRate(fps); }
  Result<std::vector<uint8_t>> Encode(const video::I420Picture& picture, SteadyTime sampledAt) override;
  Error ForceIntraFrame() override { return encoder_->ForceIntraFrame(); }
  std::optional<int64_t> PathLimitedRate() const override { return pathLimited_ ? pathLimited_() : std::nullopt; }
  std::pair<int32_t, int32_t> FollowPath(SteadyTime now) override;

 private:
  void followTarget();

  std::shared_ptr<video::H264Encoder> encoder_;
  TargetRate target_;
  TargetRate pathLimited_;
  const int32_t width_, height_;
  int64_t applied_ = 0;  // what the estimate last set; 0 for the preset's own
  int64_t logged_ = 0;
  PictureScale scale_;
  bool halved_ = false;
  // What the encoder sent over the last 2 s: (tick, bytes), a skipped
  // picture with 0 bytes.
  std::deque<std::pair<SteadyTime, size_t>> sent_;
  size_t sentBytes_ = 0;
};

}  // namespace tavrin::webrtc
