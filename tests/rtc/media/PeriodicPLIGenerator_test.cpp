#include "rtc/media/PeriodicPLIGenerator.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;
using testing::RunAt;

constexpr uint32_t kOurs = 0x0A0A0A0A;
const SteadyTime kT0 = SteadyTime{} + 1000s;

// The media SSRCs of the PLIs in each compound.
std::vector<std::vector<uint32_t>> plis(const std::vector<std::vector<rtcp::RTCPPacket>>& compounds) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& compound : compounds) {
    out.emplace_back();
    for (const auto& packet : compound) {
      const auto* pli = std::get_if<rtcp::PictureLossIndication>(&packet);
      EXPECT_NE(pli, nullptr);
      if (!pli) continue;
      EXPECT_EQ(pli->senderSSRC, kOurs);
      out.back().push_back(pli->mediaSSRC);
    }
  }
  return out;
}

class PeriodicPLIGeneratorTest : public ::testing::Test {
 protected:
  PeriodicPLIGeneratorTest() { chain_.Add(std::make_unique<PeriodicPLIGenerator>(kOurs)); }
  std::vector<std::vector<uint32_t>> bind(uint32_t ssrc, SteadyTime t, RTPCodecParameters codec = testing::H264Codec()) {
    chain_.BindRemoteStream({ssrc, 102, std::move(codec)}, t);
    return plis(testing::DrainRTCP(chain_));
  }
  std::vector<std::vector<uint32_t>> at(Nanoseconds since) { return plis(RunAt(chain_, kT0 + since)); }

  ProcessorChain chain_;
};

TEST_F(PeriodicPLIGeneratorTest, OneAtBindingThenEveryThreeSeconds) {
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  EXPECT_EQ(bind(7, kT0), (std::vector<std::vector<uint32_t>>{{7}}));
  EXPECT_EQ(chain_.PollTimeout(), kT0 + 3s);
  const struct {
    Nanoseconds at;
    size_t compounds;
  } steps[] = {
      {1s, 0}, {2999ms, 0}, {3s, 1}, {3s, 0}, {5999ms, 0}, {6s, 1},
      {13500ms, 1},  // 9 s and 12 s missed: one PLI, not two
      {14999ms, 0}, {15s, 1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(at(s.at).size(), s.compounds) << "at " << s.at.count() << "ns";
  }
}

TEST_F(PeriodicPLIGeneratorTest, OnlyVideoThatNegotiatedPLI) {
  RTPCodecParameters nackOnly = testing::H264Codec();
  nackOnly.Feedback = {{"nack", ""}};
  RTPCodecParameters audio{"audio/opus", 48000, 2, "", {{"nack", "pli"}}};
  EXPECT_TRUE(bind(1, kT0, nackOnly).empty());
  EXPECT_TRUE(bind(2, kT0, audio).empty());
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  EXPECT_TRUE(at(10s).empty());
}

TEST_F(PeriodicPLIGeneratorTest, StreamsShareOneTick) {
  EXPECT_EQ(bind(1, kT0), (std::vector<std::vector<uint32_t>>{{1}}));
  EXPECT_EQ(bind(2, kT0 + 1s), (std::vector<std::vector<uint32_t>>{{2}}));
  EXPECT_TRUE(bind(2, kT0 + 1s).empty()) << "bound twice: asked once";
  EXPECT_EQ(at(3s), (std::vector<std::vector<uint32_t>>{{1, 2}}));
  chain_.UnbindRemoteStream(1);
  EXPECT_EQ(at(6s), (std::vector<std::vector<uint32_t>>{{2}}));
  chain_.UnbindRemoteStream(2);
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  // A stream bound after an idle spell starts a fresh schedule: no stale
  // tick right after its own PLI.
  EXPECT_EQ(bind(3, kT0 + 100s), (std::vector<std::vector<uint32_t>>{{3}}));
  EXPECT_EQ(chain_.PollTimeout(), kT0 + 103s);
}

}  // namespace
}  // namespace tavrin::rtc::media
