// The capture loop with a fake screen, a fake encoder and a ticker the test
// drives: the set-up (display measurement, padding choice), the steps of a
// tick, its failures, stopping, key-frame requests and two loops at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "CaptureFakes.h"
#include "CapturedLog.h"
#include "webrtc/CaptureLoop.h"

namespace tavrin::webrtc {
namespace {

using testing::FakeEncoder;
using testing::FakeScreen;
using testing::SampleRecorder;
using testing::TickerHub;
using video::testing::ScopedCapture;

using namespace std::chrono_literals;

constexpr Nanoseconds kPeriod15 = Nanoseconds(66'666'666);

// One loop on its own thread over fakes; the fixture owns everything the
// loop refers to.
class CaptureLoopTest : public ::testing::Test {
 protected:
  void start(int fps = 15) {
    CaptureLoopParts parts;
    parts.sessionID = "s1";
    parts.active = &active_;
    parts.cancelled = &cancel_.Done();
    parts.encoder = &encoder_;
    parts.writer = &writer_;
    parts.keyframes = &keyframes_;
    parts.makeCapturer = FakeScreen::Factory(screen_);
    parts.makeTicker = hub_.Factory();
    threads_.emplace_back([parts, fps] { RunCaptureLoop(parts, fps); });
  }
  void TearDown() override {
    cancel_.Cancel();
    for (auto& t : threads_) t.join();
  }
  void stop() {
    cancel_.Cancel();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  int writtenFrames() {
    int n = 0;
    for (const auto& s : recorder_.Samples()) n += s.bytes > 0 ? 1 : 0;
    return n;
  }

  ScopedCapture log_;
  std::shared_ptr<FakeScreen::Script> screen_ = std::make_shared<FakeScreen::Script>();
  FakeEncoder encoder_{1920, 1088};
  SampleRecorder recorder_;
  TrackWriter writer_{recorder_.Fn()};
  SteadyTime now_ = SteadyTime{} + 1h;
  KeyframeGate keyframes_{[this] { return now_; }};
  TickerHub hub_;
  std::atomic<bool> active_{true};
  CancelToken cancel_;
  std::vector<std::thread> threads_;
  SteadyTime t0_ = SteadyClock::now();
};

TEST_F(CaptureLoopTest, SetUpMeasuresDisplayZeroAndChoosesPadding) {
  struct Case {
    const char* name;
    platform::Rect bounds;
    bool fails;  // the query raises instead of answering
    int encoderWidth, encoderHeight;
    const char* startLine;
    platform::Rect captured;
    bool cornerIsPadding;  // the picture's last sample is the black padding
  };
  const Case cases[] = {
      {"1080p display, medium encoder", {0, 0, 1920, 1080}, false, 1920, 1088,
       "Starting screen capture: screen=1920x1080, encoder=1920x1088, padding=true @ 15 fps", {0, 0, 1920, 1080},
       true},
      {"display of the encoder's size", {0, 0, 1920, 1088}, false, 1920, 1088,
       "Starting screen capture: screen=1920x1088, encoder=1920x1088, padding=false @ 15 fps", {0, 0, 1920, 1088},
       false},
      {"measurement raises", {0, 0, 1920, 1080}, true, 1920, 1088,
       "Starting screen capture: screen=1920x1088, encoder=1920x1088, padding=false @ 15 fps", {0, 0, 1920, 1088},
       false},
      {"monitor left of and below the primary", {-1280, 200, 1280, 720}, false, 1280, 720,
       "Starting screen capture: screen=1280x720, encoder=1280x720, padding=false @ 15 fps", {-1280, 200, 1280, 720},
       false},
      {"display larger than the encoder is cut off", {0, 0, 2560, 1440}, false, 1920, 1088,
       "Starting screen capture: screen=2560x1440, encoder=1920x1088, padding=true @ 15 fps", {0, 0, 2560, 1440},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = std::make_shared<FakeScreen::Script>();
    screen->bounds = c.bounds;
    screen->boundsThrow = c.fails;
    FakeEncoder encoder(c.encoderWidth, c.encoderHeight);
    SampleRecorder recorder;
    TrackWriter writer(recorder.Fn());
    TickerHub hub;
    std::atomic<bool> active{true};
    CancelToken cancel;
    log_->Clear();
    CaptureLoopParts parts{"s1", &active, &cancel.Done(), &encoder, &writer, nullptr, FakeScreen::Factory(screen),
                           hub.Factory()};
    std::thread loop([&] { RunCaptureLoop(parts, 15); });
    ASSERT_TRUE(hub.Tick(t0_));
    cancel.Cancel();
    loop.join();

    EXPECT_THAT(hub.Periods(), ::testing::ElementsAre(kPeriod15));
    EXPECT_TRUE(log_->Contains(c.startLine)) << ::testing::PrintToString(log_->Lines());
    EXPECT_EQ(log_->Contains("[WebRTC] Failed to get display bounds: display query crashed, using encoder dimensions"),
              c.fails);
    // One capture ahead of the first tick, one at it: the same rectangle.
    ASSERT_EQ(screen->captured.size(), 2u);
    EXPECT_EQ(screen->captured[0], c.captured);
    EXPECT_EQ(screen->captured[1], c.captured);
    ASSERT_EQ(encoder.sizes.size(), 1u);
    EXPECT_EQ(encoder.sizes[0], std::make_pair(c.encoderWidth, c.encoderHeight));
    EXPECT_EQ(encoder.corner[0] == 16, c.cornerIsPadding);
    ASSERT_EQ(recorder.Samples().size(), 1u);
  }
}

// The display could not be measured and is smaller than the encoder: the
// capture comes back clipped to the screen, and the picture must still be
// the encoder's size (padded), or every encode would fail.
TEST_F(CaptureLoopTest, ClippedCaptureIsPaddedToTheEncodersSize) {
  {
    std::lock_guard lock(screen_->mu);
    screen_->boundsError = true;
    screen_->clipTo = platform::Rect{0, 0, 1280, 720};
  }
  start();
  ASSERT_TRUE(hub_.Tick(t0_));
  stop();
  ASSERT_EQ(encoder_.sizes.size(), 1u);
  EXPECT_EQ(encoder_.sizes[0], std::make_pair(1920, 1088));
  EXPECT_EQ(encoder_.corner[0], 16);  // black padding below and right of the screen
  EXPECT_EQ(writtenFrames(), 1);
}

// A capturer that fails is dropped and made again, at the next tick after
// the first failure and then after pauses that double up to 30 s; a
// success brings back one capture per tick.
TEST_F(CaptureLoopTest, LostScreenIsReopenedWithBackOff) {
  {
    std::lock_guard lock(screen_->mu);
    screen_->captureFails = true;
    screen_->moving = true;  // each capture that succeeds has something new to send
  }
  start();
  // Ticks every 100 ms for 40 s of tick time.
  const Nanoseconds step = std::chrono::milliseconds(100);
  std::vector<int> attemptsAt;  // in units of 100 ms
  for (int i = 0; i < 400; ++i) {
    size_t before;
    {
      std::lock_guard lock(screen_->mu);
      before = screen_->captured.size();
    }
    ASSERT_TRUE(hub_.Tick(t0_ + i * step));
    std::lock_guard lock(screen_->mu);
    if (screen_->captured.size() > before) attemptsAt.push_back(i);
  }
  // 0, the next tick, then +1 s, +2 s, +4 s, +8 s, +16 s (cut at 40 s).
  EXPECT_EQ(attemptsAt, (std::vector<int>{0, 1, 11, 31, 71, 151, 311}));
  EXPECT_EQ(log_->Count("Failed to capture screen: screen went away"), 7);
  EXPECT_EQ(screen_->opened.load(), 7);  // the first capturer and one per retry
  {
    std::lock_guard lock(screen_->mu);
    screen_->captureFails = false;
  }
  // The next attempt (at +30 s after 311, i.e. 611) succeeds; then every tick.
  for (int i = 400; i < 615; ++i) ASSERT_TRUE(hub_.Tick(t0_ + i * step));
  stop();
  EXPECT_EQ(writtenFrames(), 4);  // 611, 612, 613, 614
}

TEST_F(CaptureLoopTest, FailuresCostOnlyTheirFrameAndAreLoggedPerTick) {
  start();
  ASSERT_TRUE(hub_.Tick(t0_));
  {
    std::lock_guard lock(screen_->mu);
    screen_->captureFails = true;
  }
  ASSERT_TRUE(hub_.Tick(t0_ + kPeriod15));
  ASSERT_TRUE(hub_.Tick(t0_ + 2 * kPeriod15));
  EXPECT_EQ(log_->Count("Failed to capture screen: screen went away"), 2);
  {
    std::lock_guard lock(screen_->mu);
    screen_->captureFails = false;
  }
  {
    std::lock_guard lock(encoder_.mu);
    encoder_.script.push_back(Error::New("encode failed: 3"));
    encoder_.script.push_back(std::vector<uint8_t>());  // skipped by rate control: nothing, silently
  }
  // Two capture failures in a row pause capturing for a second (see
  // LostScreenIsReopenedWithBackOff); encode failures cost only their frame.
  const SteadyTime later = t0_ + 2 * kPeriod15 + std::chrono::seconds(1);
  ASSERT_TRUE(hub_.Tick(later));
  ASSERT_TRUE(hub_.Tick(later + kPeriod15));
  ASSERT_TRUE(hub_.Tick(later + 2 * kPeriod15));
  stop();
  EXPECT_EQ(log_->Count("Failed to encode frame: encode failed: 3"), 1);
  EXPECT_EQ(writtenFrames(), 2);  // the first tick and the last
  EXPECT_TRUE(log_->Contains("Screen capture stopped for session s1"));
  EXPECT_EQ(hub_.Stopped(), 1);
}

// An encoder that refuses every picture: a burst of lines, then one summary
// per interval instead of 15 lines a second for as long as the session lasts.
TEST_F(CaptureLoopTest, PersistentFailureIsLoggedInBurstsWithSummaries) {
  {
    std::lock_guard lock(encoder_.mu);
    encoder_.closed = true;
  }
  start();
  for (int i = 0; i < 15 * 60; ++i) ASSERT_TRUE(hub_.Tick(t0_ + i * kPeriod15));  // a minute of ticks
  stop();
  const int lines = log_->Count("Failed to encode frame: encoder is closed");
  EXPECT_GE(lines, 20);
  EXPECT_LE(lines, 20 * 6);  // a burst per 10 s interval at most
  int summaries = 0;
  for (const std::string& l : log_->Lines()) {
    summaries += l.find("more capture loop failures of session s1 suppressed") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(summaries, 5);
  EXPECT_LE(lines + summaries, 130);  // against 900 lines unlimited
}

// A still screen is encoded at the first tick and then every 500 ms only;
// a change or a key-frame request is encoded at the next tick.
TEST_F(CaptureLoopTest, StillScreenIsRepeatedEvery500msOnly) {
  start();
  std::vector<int> encodedAt;
  auto tickAndSee = [&](int i) {
    const size_t before = encoder_.sizes.size();
    ASSERT_TRUE(hub_.Tick(t0_ + i * kPeriod15));
    if (encoder_.sizes.size() > before) encodedAt.push_back(i);
  };
  for (int i = 0; i < 30; ++i) tickAndSee(i);  // 2 s of a still screen
  EXPECT_EQ(encodedAt, (std::vector<int>{0, 8, 16, 24}));  // 0, 533, 1067, 1600 ms

  encodedAt.clear();
  {
    std::lock_guard lock(screen_->mu);
    screen_->shade = 90;  // the screen changes once
  }
  tickAndSee(30);
  tickAndSee(31);
  keyframes_.Request();
  tickAndSee(32);
  tickAndSee(33);
  EXPECT_EQ(encodedAt, (std::vector<int>{30, 32}));
  EXPECT_EQ(encoder_.forced, 1);

  // A skipped frame did not reach the viewer: the next tick encodes again.
  encodedAt.clear();
  {
    std::lock_guard lock(screen_->mu);
    screen_->shade = 150;
  }
  {
    std::lock_guard lock(encoder_.mu);
    encoder_.script.push_back(std::vector<uint8_t>());
  }
  tickAndSee(34);
  tickAndSee(35);
  tickAndSee(36);
  EXPECT_EQ(encodedAt, (std::vector<int>{34, 35}));

  // A repeat carries the picture on the screen, not one before it (it is
  // not converted again: the loop's picture must be the last change's).
  encodedAt.clear();
  for (int i = 37; i < 45; ++i) tickAndSee(i);
  EXPECT_EQ(encodedAt, (std::vector<int>{43}));
  {
    std::lock_guard lock(encoder_.mu);
    const std::vector<uint8_t>& y = encoder_.centre;  // pictures of ticks ..., 32, 34, 35, 43
    ASSERT_GE(y.size(), 4u);
    EXPECT_EQ(y[y.size() - 1], y[y.size() - 2]) << "the repeat shows shade 150 as tick 35 did";
    EXPECT_NE(y[y.size() - 1], y[y.size() - 4]) << "not shade 90 as at tick 32";
  }
  stop();
}

// Rate control spreads the bit rate over the frame rate it knows of, from
// the first picture on: the loop tells the encoder its own rate before
// that picture, and hands each picture over with the tick it shows (a
// dropped tick is a gap). An encoder that refuses the rate still gets the
// pictures.
TEST_F(CaptureLoopTest, EncoderLearnsTheFrameRateFirstAndEachPicturesTick) {
  struct Case {
    const char* name;
    int fps;
    const char* refusal;  // of the frame rate, or null
  };
  const Case cases[] = {{"10 frames/s", 10, nullptr}, {"refused", 15, "no such option"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoder encoder(1920, 1088);
    if (c.refusal != nullptr) encoder.frameRateError = Error::New(c.refusal);
    auto screen = std::make_shared<FakeScreen::Script>();
    screen->moving = true;  // every tick has a new picture
    SampleRecorder recorder;
    TrackWriter writer(recorder.Fn());
    TickerHub hub;
    std::atomic<bool> active{true};
    CancelToken cancel;
    log_->Clear();
    CaptureLoopParts parts{"s1", &active, &cancel.Done(), &encoder, &writer, nullptr, FakeScreen::Factory(screen),
                           hub.Factory()};
    std::thread loop([&] { RunCaptureLoop(parts, c.fps); });
    const Nanoseconds period = FrameDuration(c.fps);
    const std::vector<SteadyTime> ticks = {t0_, t0_ + period, t0_ + 3 * period};
    for (SteadyTime t : ticks) ASSERT_TRUE(hub.Tick(t));
    cancel.Cancel();
    loop.join();

    EXPECT_THAT(encoder.frameRates, ::testing::ElementsAre(std::make_pair(c.fps, 0)));
    EXPECT_EQ(encoder.sampledAt, ticks);
    EXPECT_EQ(log_->Contains(std::string("[WebRTC] Failed to set the encoder's frame rate: ") +
                             (c.refusal != nullptr ? c.refusal : "")),
              c.refusal != nullptr);
  }
}

TEST_F(CaptureLoopTest, InactiveSessionEndsTheLoopSilentlyAtTheNextTick) {
  start();
  ASSERT_TRUE(hub_.Tick(t0_));
  active_ = false;
  ASSERT_TRUE(hub_.Tick(t0_ + kPeriod15, 0));
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(writtenFrames(), 1);
  EXPECT_FALSE(log_->Contains("Screen capture stopped"));
  EXPECT_EQ(hub_.Stopped(), 1);
}

TEST_F(CaptureLoopTest, ClosedEncoderIsAnEncodeFailureLikeAnyOther) {
  start();
  {
    std::lock_guard lock(encoder_.mu);
    encoder_.closed = true;
  }
  ASSERT_TRUE(hub_.Tick(t0_));
  stop();
  EXPECT_EQ(log_->Count("Failed to encode frame: encoder is closed"), 1);
  EXPECT_EQ(writtenFrames(), 0);
}

TEST_F(CaptureLoopTest, KeyframeRequestsForceAnIDRAtMostEvery500ms) {
  start();
  keyframes_.Request();
  ASSERT_TRUE(hub_.Tick(t0_));
  EXPECT_EQ(encoder_.forced, 1);
  keyframes_.Request();  // the viewer asks again at once: held back
  now_ += 100ms;
  ASSERT_TRUE(hub_.Tick(t0_ + kPeriod15));
  EXPECT_EQ(encoder_.forced, 1);
  now_ += 400ms;  // 500 ms after the first: the pending request is answered
  ASSERT_TRUE(hub_.Tick(t0_ + 2 * kPeriod15));
  EXPECT_EQ(encoder_.forced, 2);
  ASSERT_TRUE(hub_.Tick(t0_ + 3 * kPeriod15));  // nothing pending
  EXPECT_EQ(encoder_.forced, 2);
}

// On a thin link an IDR takes seconds to get through; the next request is
// answered once it has, not 500 ms later on top of it.
TEST_F(CaptureLoopTest, KeyframeRequestsWaitForTheLastIDRToGetThroughAThinLink) {
  {
    std::lock_guard lock(encoder_.mu);
    encoder_.pathLimitedRate = 400'000;
    std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65};
    idr.resize(150'000, 0x88);  // 3 s at 400 kbit/s
    encoder_.script.push_back(idr);
  }
  start();
  keyframes_.Request();
  ASSERT_TRUE(hub_.Tick(t0_));
  EXPECT_EQ(encoder_.forced, 1);
  keyframes_.Request();
  now_ += 1s;
  ASSERT_TRUE(hub_.Tick(t0_ + kPeriod15));
  EXPECT_EQ(encoder_.forced, 1) << "the first IDR is still on its way";
  now_ += 2s;
  ASSERT_TRUE(hub_.Tick(t0_ + 2 * kPeriod15));
  EXPECT_EQ(encoder_.forced, 2);
  // A small IDR spends no more than the usual interval.
  keyframes_.Request();
  now_ += 500ms;
  ASSERT_TRUE(hub_.Tick(t0_ + 3 * kPeriod15));
  EXPECT_EQ(encoder_.forced, 3);
}

// The encoder halves its picture on a thin path: the loop hands it the
// half-size picture made from the whole one at once, still screen or not
// (the new size starts with the IDR the viewer needs), and the whole one
// again when the path frees.
TEST_F(CaptureLoopTest, AThinPathGetsHalfThePictureAtOnce) {
  start();
  ASSERT_TRUE(hub_.Tick(t0_));
  {
    std::lock_guard lock(encoder_.mu);
    encoder_.size = std::make_pair(960, 544);
  }
  ASSERT_TRUE(hub_.Tick(t0_ + kPeriod15));      // still screen, new size: encoded
  ASSERT_TRUE(hub_.Tick(t0_ + 2 * kPeriod15));  // still screen, same size: not
  {
    std::lock_guard lock(encoder_.mu);
    encoder_.size.reset();
  }
  ASSERT_TRUE(hub_.Tick(t0_ + 3 * kPeriod15));
  stop();
  std::lock_guard lock(encoder_.mu);
  ASSERT_EQ(encoder_.sizes.size(), 3u);
  EXPECT_EQ(encoder_.sizes[0], std::make_pair(1920, 1088));
  EXPECT_EQ(encoder_.sizes[1], std::make_pair(960, 544));
  EXPECT_EQ(encoder_.sizes[2], std::make_pair(1920, 1088));
  // The same screen at either size.
  EXPECT_EQ(encoder_.centre[1], encoder_.centre[0]);
  EXPECT_EQ(encoder_.centre[2], encoder_.centre[0]);
}

TEST_F(CaptureLoopTest, TwoLoopsOfOneSessionNeverWriteAtOnce) {
  screen_->moving = true;  // every tick has a new picture to send
  start();
  start();
  ASSERT_TRUE(hub_.WaitForWaiting(2));
  // Each round hands both loops a tick at once, so they work side by side.
  for (int i = 0; i < 20; ++i) {
    hub_.Push(t0_ + i * kPeriod15);
    hub_.Push(t0_ + i * kPeriod15);
    ASSERT_TRUE(hub_.WaitDrained(2));
  }
  stop();
  EXPECT_EQ(recorder_.Overlaps(), 0);
  EXPECT_EQ(writtenFrames(), 40);
  EXPECT_EQ(log_->Count("Screen capture stopped for session s1"), 2);
}

}  // namespace
}  // namespace tavrin::webrtc
