#include "rtc/media/NACKGenerator.h"

#include <gtest/gtest.h>

#include "AllocationCount.h"
#include "TestSupport.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;
using testing::Incoming;

constexpr uint32_t kOurs = 0x0A0A0A0A;
constexpr uint32_t kTheirs = 0x5EED;
const SteadyTime kT0 = SteadyTime{} + 1000s;

class NACKGeneratorTest : public ::testing::Test {
 protected:
  void make(NACKGenerator::RetryLimits limits = {}, size_t record = NACKGenerator::kDefaultRecordSize) {
    chain_->Add(std::make_unique<NACKGenerator>(kOurs, record, NACKGenerator::kDefaultInterval, limits));
    chain_->BindRemoteStream({kTheirs, 102, testing::H264Codec()}, kT0);
  }
  void receive(std::initializer_list<uint16_t> seqs, Nanoseconds at) {
    for (uint16_t seq : seqs) chain_->OnIncomingRTP(Incoming(kTheirs, seq), kT0 + at);
  }
  // The sequence numbers NACKed at `at`, in one NACK for our stream; empty
  // when nothing was sent.
  std::vector<uint16_t> nackedAt(Nanoseconds at) {
    const auto compounds = testing::RunAt(*chain_, kT0 + at);
    if (compounds.empty()) return {};
    EXPECT_EQ(compounds.size(), 1u);
    EXPECT_EQ(compounds[0].size(), 1u);
    const auto* nack = std::get_if<rtcp::GenericNACK>(&compounds[0][0]);
    EXPECT_NE(nack, nullptr);
    if (!nack) return {};
    EXPECT_EQ(nack->senderSSRC, kOurs);
    EXPECT_EQ(nack->mediaSSRC, kTheirs);
    return nack->LostSequenceNumbers();
  }

  std::unique_ptr<ProcessorChain> chain_ = std::make_unique<ProcessorChain>();
};

using Seqs = std::vector<uint16_t>;

TEST_F(NACKGeneratorTest, GapAskedForAtTheNextTickUntilItArrives) {
  make();
  receive({100, 101}, 10ms);
  EXPECT_EQ(chain_->PollTimeout(), std::nullopt) << "no gap, no wake-ups";
  receive({104, 105}, 20ms);
  EXPECT_EQ(chain_->PollTimeout(), kT0 + 100ms);
  EXPECT_EQ(nackedAt(99ms), Seqs{});
  EXPECT_EQ(nackedAt(100ms), (Seqs{102, 103}));
  receive({102}, 150ms);  // the retransmission
  EXPECT_EQ(nackedAt(200ms), (Seqs{103}));
  receive({103}, 250ms);
  EXPECT_EQ(chain_->PollTimeout(), std::nullopt);
  EXPECT_EQ(nackedAt(300ms), Seqs{});
}

TEST_F(NACKGeneratorTest, RetryHorizon) {
  const struct {
    const char* name;
    NACKGenerator::RetryLimits limits;
    int nacks;  // ticks at 100, 200, ... that name the packet
  } cases[] = {
      {"attempts", {3, 10s}, 3},
      {"age", {100, 250ms}, 2},  // seen at 10 ms: 300 ms is 290 ms later
      {"defaults", {}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain_ = std::make_unique<ProcessorChain>();
    make(c.limits);
    receive({1, 3}, 10ms);
    int nacks = 0;
    for (int tick = 1; tick <= 20; ++tick) {
      if (nackedAt(tick * 100ms) == Seqs{2}) ++nacks;
    }
    EXPECT_EQ(nacks, c.nacks);
    EXPECT_EQ(chain_->PollTimeout(), std::nullopt) << "given up: no more wake-ups";
  }
}

TEST_F(NACKGeneratorTest, RecordReachesBack512Packets) {
  make();
  receive({0, 1000}, 10ms);
  const Seqs nacked = nackedAt(100ms);
  ASSERT_EQ(nacked.size(), 511u);
  EXPECT_EQ(nacked.front(), 489);
  EXPECT_EQ(nacked.back(), 999);
  // A packet older than the record is neither asked for nor in the way;
  // 1001 pushes 489 out of the record.
  receive({400, 1001}, 150ms);
  const Seqs later = nackedAt(200ms);
  ASSERT_EQ(later.size(), 510u);
  EXPECT_EQ(later.front(), 490);
}

TEST_F(NACKGeneratorTest, WrapReorderAndDuplicates) {
  make();
  receive({65533, 65535, 65534, 65534, 2}, 10ms);  // 65534 late, then twice
  EXPECT_EQ(nackedAt(100ms), (Seqs{0, 1}));
}

TEST_F(NACKGeneratorTest, ALateArrivalInsideAGapLeavesBothSidesAskedFor) {
  make({3, 10s});
  receive({10, 20}, 10ms);
  EXPECT_EQ(nackedAt(100ms), (Seqs{11, 12, 13, 14, 15, 16, 17, 18, 19}));
  receive({15, 11, 19}, 150ms);
  EXPECT_EQ(nackedAt(200ms), (Seqs{12, 13, 14, 16, 17, 18}));
  EXPECT_EQ(nackedAt(300ms), (Seqs{12, 13, 14, 16, 17, 18}));
  EXPECT_EQ(nackedAt(400ms), Seqs{}) << "both sides keep the gap's three attempts";
}

// Sequence numbers step, step * 2, ... (300 of them, wrapping).
std::vector<uint16_t> steps(uint16_t step) {
  std::vector<uint16_t> out;
  for (int i = 1; i <= 300; ++i) out.push_back(static_cast<uint16_t>(i * step));
  return out;
}

// 511, then 510 down to 1: each fills the gap at its far end.
std::vector<uint16_t> gapFilledBackwards() {
  std::vector<uint16_t> out = {511};
  for (uint16_t seq = 510; seq >= 1; --seq) out.push_back(seq);
  return out;
}

// The viewer chooses its sequence numbers: a packet far ahead of the last
// one, or one that fills a gap late, costs about what a packet in order
// costs. Work is counted in heap allocations, which grow with every number
// a gap is walked through.
TEST(NACKGenerator, APacketCostsTheSameWhateverItsJump) {
  const struct {
    const char* name;
    std::vector<uint16_t> seqs;  // after 0
  } cases[] = {
      {"in order", steps(1)},
      {"steps of 2", steps(2)},
      {"steps of 300", steps(300)},
      {"steps of 600, past the record", steps(600)},
      {"steps of 30000", steps(30000)},
      {"a gap filled backwards", gapFilledBackwards()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NACKGenerator generator(kOurs);
    generator.BindRemoteStream({kTheirs, 102, testing::H264Codec()}, kT0);
    std::vector<rtp::RTPPacket> packets;
    for (uint16_t seq : c.seqs) packets.push_back(Incoming(kTheirs, seq));
    generator.OnIncomingRTP(Incoming(kTheirs, 0), kT0);
    testing::AllocationCount allocations;
    for (const auto& p : packets) generator.OnIncomingRTP(p, kT0 + 10ms);
    EXPECT_LE(allocations.Count(), 2 * packets.size());
  }
}

TEST_F(NACKGeneratorTest, StreamsWithoutNACKFeedbackIgnored) {
  chain_->Add(std::make_unique<NACKGenerator>(kOurs));
  RTPCodecParameters pliOnly = testing::H264Codec();
  pliOnly.Feedback = {{"nack", "pli"}};
  chain_->BindRemoteStream({kTheirs, 102, pliOnly}, kT0);
  receive({1, 5}, 10ms);
  EXPECT_EQ(chain_->PollTimeout(), std::nullopt);
  EXPECT_EQ(nackedAt(1s), Seqs{});
}

}  // namespace
}  // namespace tavrin::rtc::media
