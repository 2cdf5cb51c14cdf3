// Stand-ins for what the capture loop meets: a ticker driven by the test,
// a screen of known pixels, an encoder that records what it was given, and
// a track that records samples (and notices two writers at once).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtc/media/LocalSampleTrack.h"
#include "webrtc/CapturePorts.h"
#include "webrtc/TrackWriter.h"

namespace tavrin::webrtc::testing {

// Ticks only when the test says so; Wait reports them in order.
class ManualTicker final : public FrameTicker {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<SteadyTime> ticks;
    int waiting = 0;  // loops blocked in Wait
    int stopped = 0;
    std::vector<Nanoseconds> periods;
  };
  explicit ManualTicker(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  std::optional<SteadyTime> Wait(const OneShot& stop) override {
    std::unique_lock lock(s_->mu);
    ++s_->waiting;
    s_->cv.notify_all();
    for (;;) {
      if (stop.Fired()) {
        --s_->waiting;
        return std::nullopt;
      }
      if (!s_->ticks.empty()) {
        const SteadyTime t = s_->ticks.front();
        s_->ticks.pop_front();
        --s_->waiting;
        s_->cv.notify_all();
        return t;
      }
      s_->cv.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
  void Stop() override {
    std::lock_guard lock(s_->mu);
    ++s_->stopped;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A ticker hub: makes tickers for the loops and feeds them ticks.
class TickerHub {
 public:
  TickerFactory Factory() {
    return [s = shared_](Nanoseconds period) {
      {
        std::lock_guard lock(s->mu);
        s->periods.push_back(period);
      }
      return std::unique_ptr<FrameTicker>(std::make_unique<ManualTicker>(s));
    };
  }
  // Hands out one tick at instant t and waits until a loop has taken it
  // and come back for the next one (or a generous limit passed).
  bool Tick(SteadyTime t, int loopsWaitingAfter = 1) {
    std::unique_lock lock(shared_->mu);
    shared_->ticks.push_back(t);
    shared_->cv.notify_all();
    return shared_->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return shared_->ticks.empty() && shared_->waiting >= loopsWaitingAfter;
    });
  }
  // Queues ticks without waiting, so that several loops take them at once.
  void Push(SteadyTime t) {
    std::lock_guard lock(shared_->mu);
    shared_->ticks.push_back(t);
    shared_->cv.notify_all();
  }
  bool WaitDrained(int loopsWaiting) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return shared_->ticks.empty() && shared_->waiting >= loopsWaiting;
    });
  }
  bool WaitForWaiting(int loops) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->waiting >= loops; });
  }
  int Stopped() {
    std::lock_guard lock(shared_->mu);
    return shared_->stopped;
  }
  std::vector<Nanoseconds> Periods() {
    std::lock_guard lock(shared_->mu);
    return shared_->periods;
  }

 private:
  std::shared_ptr<ManualTicker::Shared> shared_ = std::make_shared<ManualTicker::Shared>();
};

// A desktop whose pixel (x, y) has blue = x % 256, green = y % 256, red 200,
// in the X server's B, G, R, X order.
class FakeScreen final : public platform::ScreenCapturer {
 public:
  struct Script {
    std::mutex mu;
    platform::Rect bounds{0, 0, 1920, 1080};
    bool boundsThrow = false;
    bool boundsError = false;
    bool captureFails = false;
    std::optional<platform::Rect> clipTo;  // the screen's real extent, where captures are clipped
    bool moving = false;  // every capture differs from the one before
    uint8_t shade = 200;  // red of every pixel; a change of the whole screen
    std::vector<platform::Rect> captured;
    std::atomic<int> opened{0};  // capturers made on this script
  };
  explicit FakeScreen(std::shared_ptr<Script> script) : script_(std::move(script)) { ++script_->opened; }
  // Makes a capturer on script each time the loop opens one.
  static CapturerFactory Factory(std::shared_ptr<Script> script) {
    return [script] { return Result<std::unique_ptr<platform::ScreenCapturer>>(std::make_unique<FakeScreen>(script)); };
  }

  Result<platform::Rect> DisplayBounds(int index) override {
    std::lock_guard lock(script_->mu);
    if (script_->boundsThrow) throw std::runtime_error("display query crashed");
    if (script_->boundsError || index != 0) return Error::New("no such display");
    return script_->bounds;
  }
  Result<platform::ImageView> CaptureView(const platform::Rect& rect) override {
    std::lock_guard lock(script_->mu);
    script_->captured.push_back(rect);
    if (script_->captureFails) return Error::New("screen went away");
    platform::Rect visible = rect;
    if (script_->clipTo) {
      visible.width = std::min(rect.x + rect.width, script_->clipTo->x + script_->clipTo->width) - rect.x;
      visible.height = std::min(rect.y + rect.height, script_->clipTo->y + script_->clipTo->height) - rect.y;
    }
    return draw(visible, script_->moving ? static_cast<uint8_t>(script_->captured.size()) : script_->shade);
  }
  std::string_view Method() const override { return "fake"; }

 private:
  Result<platform::ImageView> draw(const platform::Rect& rect, uint8_t red) {
    pixels_.assign(static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height) * 4, 0);
    for (int y = 0; y < rect.height; ++y) {
      for (int x = 0; x < rect.width; ++x) {
        uint8_t* p = &pixels_[(static_cast<size_t>(y) * static_cast<size_t>(rect.width) + static_cast<size_t>(x)) * 4];
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = red;
      }
    }
    return platform::ImageView{pixels_.data(), rect.width, rect.height, rect.width * 4, platform::PixelOrder::BGRX};
  }

 private:
  std::shared_ptr<Script> script_;
  std::vector<uint8_t> pixels_;
};

// Records each picture's size, its Y samples at the bottom-right corner
// (padding where the encoder is taller than the screen) and at the centre,
// and its instant, and the frame rates it is told; answers from a script (an
// empty access unit is a skipped frame).
class FakeEncoder final : public FrameEncoder {
 public:
  FakeEncoder(int32_t width, int32_t height) : width_(width), height_(height) {}
  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  Error SetFrameRate(int fps) override {
    std::lock_guard lock(mu);
    frameRates.emplace_back(fps, static_cast<int>(sizes.size()));
    return frameRateError;
  }
  Result<std::vector<uint8_t>> Encode(const video::I420Picture& picture, SteadyTime at) override {
    std::lock_guard lock(mu);
    sampledAt.push_back(at);
    sizes.emplace_back(picture.Width(), picture.Height());
    corner.push_back(picture.Empty() ? 0 : picture.Y()[picture.Width() * picture.Height() - 1]);
    centre.push_back(picture.Empty() ? 0 : picture.Y()[picture.Width() * (picture.Height() / 2) + picture.Width() / 2]);
    if (closed) return Error::New("encoder is closed");
    if (!script.empty()) {
      Result<std::vector<uint8_t>> out = script.front();
      script.pop_front();
      return out;
    }
    return std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88};
  }
  Error ForceIntraFrame() override {
    std::lock_guard lock(mu);
    ++forced;
    return Error();
  }
  std::optional<int64_t> PathLimitedRate() const override {
    std::lock_guard lock(mu);
    return pathLimitedRate;
  }
  std::pair<int32_t, int32_t> FollowPath(SteadyTime) override {
    std::lock_guard lock(mu);
    return size.value_or(std::make_pair(width_, height_));
  }

  mutable std::mutex mu;
  bool closed = false;
  std::optional<int64_t> pathLimitedRate;  // as a path estimate holds it
  std::optional<std::pair<int32_t, int32_t>> size;  // the size FollowPath answers; the full one when unset
  std::deque<Result<std::vector<uint8_t>>> script;
  std::vector<std::pair<int, int>> sizes;
  std::vector<uint8_t> corner;
  std::vector<uint8_t> centre;
  std::vector<SteadyTime> sampledAt;
  std::vector<std::pair<int, int>> frameRates;  // each with the pictures encoded before it
  Error frameRateError;
  int forced = 0;

 private:
  int32_t width_, height_;
};

// The track's side of TrackWriter: records every sample; a write that
// starts while another is in progress is counted as an overlap.
struct RecordedSample {
  size_t bytes;
  Nanoseconds duration;
};
class SampleRecorder {
 public:
  TrackWriter::WriteFn Fn() {
    return [this](const rtc::media::Sample& s) {
      if (inFlight_.fetch_add(1) != 0) overlaps_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // widens the window for a second writer
      {
        std::lock_guard lock(mu_);
        samples_.push_back({s.data.size(), s.duration});
      }
      inFlight_.fetch_sub(1);
      return Error();
    };
  }
  std::vector<RecordedSample> Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  int Overlaps() const { return overlaps_.load(); }

 private:
  std::mutex mu_;
  std::vector<RecordedSample> samples_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> overlaps_{0};
};

}  // namespace tavrin::webrtc::testing
