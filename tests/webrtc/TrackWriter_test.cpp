// RTP timestamps of the written samples follow the instants the frames were
// sampled at: the nominal step per tick, and the ticks in between added
// when ticks were missed or frames skipped.
#include <gtest/gtest.h>

#include "rtc/media/LocalSampleTrack.h"
#include "webrtc/TrackWriter.h"

namespace tavrin::webrtc {
namespace {

TEST(TrackWriter, TimestampsAdvanceByEveryTickThatPassed) {
  struct Case {
    const char* name;
    int fps;
    Nanoseconds period;
    uint32_t step;
    std::vector<int> ticks;  // tick index of each written sample
  };
  const Case cases[] = {
      {"every tick written", 15, Nanoseconds(66'666'666), 5999, {0, 1, 2, 3, 4}},
      {"skipped frames and missed ticks", 15, Nanoseconds(66'666'666), 5999, {0, 1, 3, 4, 9, 10}},
      {"10 frames/s", 10, Nanoseconds(100'000'000), 9000, {0, 2, 3}},
      {"30 frames/s", 30, Nanoseconds(33'333'333), 2999, {0, 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t seed = 1000;
    auto track = rtc::media::LocalSampleTrack::Create({"video/H264", 90000, 0, "", {}}, "video", "screen",
                                                      [&] { return seed++; });
    ASSERT_TRUE(track.ok());
    std::shared_ptr<rtc::media::LocalSampleTrack> t = track.value();
    std::vector<rtc::media::Sample> written;
    TrackWriter writer([&](const rtc::media::Sample& s) {
      written.push_back(s);
      return t->WriteSample(s);
    });
    const uint32_t first = t->NextTimestamp();
    const SteadyTime t0 = SteadyClock::now();
    const uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88};
    for (int tick : c.ticks) {
      // The timestamp this sample is stamped with is the track's next one
      // after any catching up, i.e. before its own duration is added.
      ASSERT_TRUE(writer.Write(au, t0 + tick * c.period, c.period).IsNil());
      const uint32_t stamped = t->NextTimestamp() - c.step;
      EXPECT_EQ(stamped - first, c.step * static_cast<uint32_t>(tick)) << "tick " << tick;
    }
    for (const auto& s : written) EXPECT_EQ(s.duration, c.period);
  }
}

TEST(TrackWriter, SamplesCloserThanATickAdvanceByTheNominalStep) {
  // Two capture loops after a reconnection tick on different grids; the
  // timestamp never stands still or goes back.
  std::vector<Nanoseconds> durations;
  TrackWriter writer([&](const rtc::media::Sample& s) {
    durations.push_back(s.duration);
    return Error();
  });
  const SteadyTime t0 = SteadyClock::now();
  const Nanoseconds period(66'666'666);
  const uint8_t au[] = {0, 0, 1, 0x41};
  ASSERT_TRUE(writer.Write(au, t0, period).IsNil());
  ASSERT_TRUE(writer.Write(au, t0 + period / 3, period).IsNil());
  ASSERT_TRUE(writer.Write(au, t0, period).IsNil());  // an earlier instant than the previous one
  EXPECT_EQ(durations, std::vector<Nanoseconds>(3, period));
}

}  // namespace
}  // namespace tavrin::webrtc
