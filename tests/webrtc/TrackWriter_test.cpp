// RTP timestamps of the written samples follow the instants the frames were
// sampled at, counted from the first frame in whole units of the 90 kHz
// clock: skipped frames, missed ticks and long runs neither bend nor drift
// the clock.
#include <gtest/gtest.h>

#include "rtc/media/LocalSampleTrack.h"
#include "webrtc/TrackWriter.h"

namespace tavrin::webrtc {
namespace {

// A real track behind the writer; stamps() holds the timestamp each frame
// (a sample with data) was stamped with, relative to the first one.
class StampedTrack {
 public:
  StampedTrack() {
    uint32_t seed = 1000;
    auto track = rtc::media::LocalSampleTrack::Create({"video/H264", 90000, 0, "", {}}, "video", "screen",
                                                      [&] { return seed++; });
    EXPECT_TRUE(track.ok());
    track_ = track.value();
    first_ = track_->NextTimestamp();
  }
  TrackWriter::WriteFn Fn() {
    return [this](const rtc::media::Sample& s) {
      if (!s.data.empty()) stamps_.push_back(track_->NextTimestamp() - first_);
      return track_->WriteSample(s);
    };
  }
  const std::vector<uint32_t>& stamps() const { return stamps_; }

 private:
  std::shared_ptr<rtc::media::LocalSampleTrack> track_;
  uint32_t first_ = 0;
  std::vector<uint32_t> stamps_;
};

constexpr uint8_t kAccessUnit[] = {0, 0, 0, 1, 0x65, 0x88};

TEST(TrackWriter, TimestampsAreTheSamplingInstantsOnTheCodecClock) {
  struct Case {
    const char* name;
    Nanoseconds period;
    std::vector<int> ticks;          // tick index of each written frame
    std::vector<uint32_t> expected;  // floor(tick x period x 90 kHz)
  };
  const Case cases[] = {
      {"every tick at 15 frames/s", Nanoseconds(66'666'666), {0, 1, 2, 3, 4}, {0, 5999, 11999, 17999, 23999}},
      {"skipped frames and missed ticks", Nanoseconds(66'666'666), {0, 1, 3, 4, 9, 10},
       {0, 5999, 17999, 23999, 53999, 59999}},
      {"10 frames/s", Nanoseconds(100'000'000), {0, 2, 3}, {0, 18000, 27000}},
      {"30 frames/s", Nanoseconds(33'333'333), {0, 1, 5}, {0, 2999, 14999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampedTrack track;
    TrackWriter writer(track.Fn());
    const SteadyTime t0 = SteadyClock::now();
    for (int tick : c.ticks) ASSERT_TRUE(writer.Write(kAccessUnit, t0 + tick * c.period).IsNil());
    EXPECT_EQ(track.stamps(), c.expected);
  }
}

TEST(TrackWriter, AnHourAtFifteenFramesPerSecondKeepsRealTime) {
  // With a truncated step of 5999 per frame the clock fell 54,000 units
  // (0.6 s) behind in an hour.
  StampedTrack track;
  TrackWriter writer(track.Fn());
  const SteadyTime t0 = SteadyClock::now();
  const Nanoseconds period(66'666'666);
  const int frames = 15 * 3600;
  for (int i = 0; i <= frames; ++i) ASSERT_TRUE(writer.Write(kAccessUnit, t0 + i * period).IsNil());
  const uint64_t expected = static_cast<uint64_t>(frames) * 66'666'666ULL * 90'000ULL / 1'000'000'000ULL;
  EXPECT_EQ(track.stamps().back(), static_cast<uint32_t>(expected));  // 323,999,996: the ticker's own period
  EXPECT_GT(track.stamps().back(), 323'999'000u);
}

TEST(TrackWriter, InstantsBeforeTheLatestNeverMoveTheClockBack) {
  // Frames on two grids (a capture loop that started again): the timestamp
  // follows the later instants and stands still for earlier ones.
  StampedTrack track;
  TrackWriter writer(track.Fn());
  const SteadyTime t0 = SteadyClock::now();
  const Nanoseconds period(66'666'666);
  ASSERT_TRUE(writer.Write(kAccessUnit, t0).IsNil());
  ASSERT_TRUE(writer.Write(kAccessUnit, t0 + period / 3).IsNil());
  ASSERT_TRUE(writer.Write(kAccessUnit, t0).IsNil());
  ASSERT_TRUE(writer.Write(kAccessUnit, t0 + period).IsNil());
  EXPECT_EQ(track.stamps(), (std::vector<uint32_t>{0, 1999, 1999, 5999}));
}

TEST(TrackWriter, DurationOfIsTheShortestDurationThatTruncatesToTheUnits) {
  for (uint64_t units : {uint64_t{0}, uint64_t{1}, uint64_t{5999}, uint64_t{6000}, uint64_t{89'999},
                         uint64_t{1} << 32}) {
    const Nanoseconds d = TrackWriter::DurationOf(units, 90'000);
    EXPECT_EQ(TrackWriter::UnitsIn(d, 90'000), units) << units;
    if (units > 0) {
      EXPECT_EQ(TrackWriter::UnitsIn(d - Nanoseconds(1), 90'000), units - 1) << units;
    }
  }
}

}  // namespace
}  // namespace tavrin::webrtc
