#include "rtc/media/LocalSampleTrack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <thread>

#include "TestSupport.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;
using testing::AccessUnit;
using testing::H264Codec;
using testing::Sequence;

std::shared_ptr<LocalSampleTrack> makeTrack(uint32_t ssrc, uint32_t seq, uint32_t ts) {
  auto track = LocalSampleTrack::Create(H264Codec(), "video", "screen", Sequence({ssrc, seq, ts}));
  EXPECT_TRUE(track.ok());
  return *track;
}

TEST(LocalSampleTrack, IdentityAndRandomStart) {
  auto track = makeTrack(0xCAFEBABE, 0x12345, 777);
  EXPECT_EQ(track->ID(), "video");
  EXPECT_EQ(track->StreamID(), "screen");
  EXPECT_EQ(track->Kind(), "video");
  EXPECT_EQ(track->SSRC(), 0xCAFEBABEu);
  EXPECT_EQ(track->NextTimestamp(), 777u);
  ASSERT_FALSE(track->Bind(96));
  ASSERT_FALSE(track->WriteSample({AccessUnit({100}), 100ms}));
  const auto packets = track->DrainPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].sequenceNumber, 0x2345) << "the low 16 bits of the draw";
  EXPECT_EQ(packets[0].payloadType, 96);
  EXPECT_EQ(packets[0].ssrc, 0xCAFEBABEu);
}

TEST(LocalSampleTrack, CreateRefusesOtherCodecs) {
  RTPCodecParameters vp8{"video/VP8", 90000, 0, "", {}};
  EXPECT_FALSE(LocalSampleTrack::Create(vp8, "video", "screen", Sequence({})).ok());
  RTPCodecParameters noClock = H264Codec();
  noClock.ClockRate = 0;
  EXPECT_FALSE(LocalSampleTrack::Create(noClock, "video", "screen", Sequence({})).ok());
  RTPCodecParameters lower = H264Codec();
  lower.MimeType = "video/h264";
  EXPECT_TRUE(LocalSampleTrack::Create(lower, "video", "screen", Sequence({})).ok());
}

// The frame durations of 10, 15 and 30 frames/s (1e9 / fps, truncated).
TEST(LocalSampleTrack, TimestampStepsAndWraparound) {
  const struct {
    Nanoseconds duration;
    uint32_t step;
  } cases[] = {{100'000'000ns, 9000}, {66'666'666ns, 5999}, {33'333'333ns, 2999}, {1s, 90000}, {0ns, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration.count());
    // Starts 2.5 steps before 2^32, and the sequence number 3 before 2^16.
    const uint32_t start = static_cast<uint32_t>(0 - c.step * 5 / 2);
    auto track = makeTrack(1, 65533, start);
    ASSERT_FALSE(track->Bind(102));
    constexpr int kSamples = 6;
    for (int i = 0; i < kSamples; ++i) ASSERT_FALSE(track->WriteSample({AccessUnit({2000}), c.duration}));
    const auto packets = track->DrainPackets();
    ASSERT_EQ(packets.size(), 2u * kSamples);  // 2000 bytes: two FU-As per sample
    for (size_t i = 0; i < packets.size(); ++i) {
      const uint32_t sample = static_cast<uint32_t>(i / 2);
      EXPECT_EQ(packets[i].timestamp, static_cast<uint32_t>(start + sample * c.step)) << i;
      EXPECT_EQ(packets[i].sequenceNumber, static_cast<uint16_t>(65533 + i)) << i;
      EXPECT_EQ(packets[i].marker, i % 2 == 1) << "marker on the last packet of each sample only";
    }
    EXPECT_EQ(track->NextTimestamp(), static_cast<uint32_t>(start + kSamples * c.step));
  }
}

TEST(LocalSampleTrack, MarkerOnlyOnTheLastPacketOfAnAccessUnit) {
  auto track = makeTrack(1, 0, 0);
  ASSERT_FALSE(track->Bind(96));
  // Parameter sets, an IDR of three fragments, a small slice: one STAP-A,
  // three FU-As, one single NAL unit.
  rtp::Bytes au = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 5};
  const rtp::Bytes rest = AccessUnit({3000, 50});
  au.insert(au.end(), rest.begin(), rest.end());
  ASSERT_FALSE(track->WriteSample({au, 100ms}));
  std::vector<bool> markers;
  for (const auto& p : track->DrainPackets()) markers.push_back(p.marker);
  EXPECT_EQ(markers, (std::vector<bool>{false, false, false, false, true}));
}

TEST(LocalSampleTrack, UnboundTrackSendsNothingButKeepsTime) {
  auto track = makeTrack(1, 500, 1000);
  ASSERT_FALSE(track->WriteSample({AccessUnit({100}), 100ms}));
  EXPECT_TRUE(track->DrainPackets().empty());
  EXPECT_EQ(track->NextTimestamp(), 10000u);
  ASSERT_FALSE(track->Bind(96));
  ASSERT_FALSE(track->WriteSample({AccessUnit({100}), 100ms}));
  track->Unbind();
  ASSERT_FALSE(track->WriteSample({AccessUnit({100}), 100ms}));
  ASSERT_FALSE(track->Bind(96));
  ASSERT_FALSE(track->WriteSample({AccessUnit({100}), 100ms}));
  const auto packets = track->DrainPackets();
  ASSERT_EQ(packets.size(), 1u) << "Unbind drops what was queued";
  EXPECT_EQ(packets[0].sequenceNumber, 501) << "one number used by the earlier bound write";
  EXPECT_EQ(packets[0].timestamp, 1000u + 3 * 9000);
}

TEST(LocalSampleTrack, RefusedInputs) {
  auto track = makeTrack(1, 0, 0);
  EXPECT_TRUE(track->Bind(128));
  ASSERT_FALSE(track->Bind(127));
  EXPECT_TRUE(track->WriteSample({AccessUnit({10}), -1ns}));
  EXPECT_EQ(track->NextTimestamp(), 0u);
  // Nothing to send: no packets, no error, the time still passes.
  EXPECT_FALSE(track->WriteSample({{}, 100ms}));
  EXPECT_TRUE(track->DrainPackets().empty());
  EXPECT_EQ(track->NextTimestamp(), 9000u);
}

TEST(LocalSampleTrack, ReadyCallbackPerSampleAndNotAfterUnbind) {
  auto track = makeTrack(1, 0, 0);
  int ready = 0;
  ASSERT_FALSE(track->Bind(96, [&] { ++ready; }));
  ASSERT_FALSE(track->WriteSample({AccessUnit({3000}), 100ms}));
  ASSERT_FALSE(track->WriteSample({{}, 100ms}));  // queued nothing
  EXPECT_EQ(ready, 1);
  track->Unbind();
  ASSERT_FALSE(track->WriteSample({AccessUnit({10}), 100ms}));
  EXPECT_EQ(ready, 1);
}

TEST(LocalSampleTrack, FullQueueDropsTheOldestPackets) {
  auto track = makeTrack(1, 0, 0);
  ASSERT_FALSE(track->Bind(96));
  const size_t samples = LocalSampleTrack::kMaxQueuedPackets + 10;
  for (size_t i = 0; i < samples; ++i) ASSERT_FALSE(track->WriteSample({AccessUnit({10}), 100ms}));
  EXPECT_EQ(track->DroppedPackets(), 10u);
  const auto packets = track->DrainPackets();
  ASSERT_EQ(packets.size(), LocalSampleTrack::kMaxQueuedPackets);
  EXPECT_EQ(packets.front().sequenceNumber, 10);
  EXPECT_EQ(packets.back().sequenceNumber, static_cast<uint16_t>(samples - 1));
}

// Two capture loops writing to one track at once: every packet gets its own
// number, none is skipped, and each sample's packets stay together.
TEST(LocalSampleTrack, TwoWritersGetConsistentSequenceNumbers) {
  auto track = makeTrack(1, 65000, 0);  // wraps during the run
  std::atomic<int> ready{0};
  ASSERT_FALSE(track->Bind(96, [&] { ready.fetch_add(1, std::memory_order_relaxed); }));
  constexpr int kSamplesPerWriter = 400;
  std::vector<rtp::RTPPacket> drained;
  std::latch start(3);
  std::atomic<bool> writing{true};
  auto writer = [&](uint8_t tag) {
    const rtp::Bytes au = AccessUnit({1500, 40}, tag);  // three packets
    start.arrive_and_wait();
    for (int i = 0; i < kSamplesPerWriter; ++i) EXPECT_FALSE(track->WriteSample({au, 66'666'666ns}));
  };
  std::thread a(writer, 0xAA), b(writer, 0xBB);
  std::thread drainer([&] {
    start.arrive_and_wait();
    while (writing.load()) {
      auto batch = track->DrainPackets();
      drained.insert(drained.end(), batch.begin(), batch.end());
      std::this_thread::yield();
    }
  });
  a.join();
  b.join();
  writing = false;
  drainer.join();
  auto rest = track->DrainPackets();
  drained.insert(drained.end(), rest.begin(), rest.end());

  ASSERT_EQ(drained.size(), 2u * kSamplesPerWriter * 3);
  EXPECT_EQ(ready.load(), 2 * kSamplesPerWriter);
  EXPECT_EQ(track->DroppedPackets(), 0u);
  std::map<uint32_t, int> samplesAt;  // timestamp -> packets
  for (size_t i = 0; i < drained.size(); ++i) {
    const auto& p = drained[i];
    ASSERT_EQ(p.sequenceNumber, static_cast<uint16_t>(65000 + i)) << "no gap, no duplicate, in queue order";
    ++samplesAt[p.timestamp];
    if (i % 3 != 0) {
      ASSERT_EQ(p.timestamp, drained[i - 1].timestamp) << "a sample's packets are contiguous";
      ASSERT_EQ(p.payload.back(), drained[i - 1].payload.back()) << "and come from one writer";
    }
    EXPECT_EQ(p.marker, i % 3 == 2);
  }
  ASSERT_EQ(samplesAt.size(), 2u * kSamplesPerWriter) << "every sample its own timestamp";
  uint32_t expected = 0;
  for (const auto& [ts, count] : samplesAt) {
    EXPECT_EQ(ts, expected);
    EXPECT_EQ(count, 3);
    expected += 5999;
  }
}

}  // namespace
}  // namespace tavrin::rtc::media
