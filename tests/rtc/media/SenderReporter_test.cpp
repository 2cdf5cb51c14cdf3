#include "rtc/media/SenderReporter.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "rtc/media/ProcessorChain.h"
#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSSRC = 0xABCD0123;
const SteadyTime kT0 = SteadyTime{} + 1000s;
constexpr int64_t kWallAtT0 = 1'700'000'000;  // unix seconds at kT0

// Steady and wall time move together; the test sets `now_`.
class SenderReporterTest : public ::testing::Test {
 protected:
  SenderReporterTest() {
    auto reporter = std::make_unique<SenderReporter>("cname-1", [this] {
      const auto since = std::chrono::duration_cast<Nanoseconds>(now_ - kT0).count();
      return WallTime{kWallAtT0 + since / 1'000'000'000, static_cast<int32_t>(since % 1'000'000'000), 0, "UTC"};
    });
    chain_.Add(std::move(reporter));
    chain_.BindLocalStream({kSSRC, 96, testing::H264Codec()});
  }

  void sendAt(SteadyTime t, uint32_t timestamp, size_t payloadSize) {
    now_ = t;
    rtp::RTPPacket p;
    p.ssrc = kSSRC;
    p.timestamp = timestamp;
    p.payload.assign(payloadSize, 1);
    p.paddingSize = 4;  // not payload: not counted
    chain_.OnOutgoingRTP(p, t);
  }

  // Runs the chain as a driver would at `t` and returns the reports sent.
  std::vector<std::vector<rtcp::RTCPPacket>> runAt(SteadyTime t) {
    now_ = t;
    chain_.OnTimeout(t);
    std::vector<std::vector<rtcp::RTCPPacket>> reports;
    while (auto out = chain_.PollOutput()) {
      const auto* rtcp = std::get_if<SendRTCP>(&*out);
      EXPECT_NE(rtcp, nullptr);
      if (!rtcp) continue;
      auto parsed = rtcp::ParseCompound(rtcp->compound);
      EXPECT_TRUE(parsed.ok());
      if (parsed.ok()) reports.push_back(*parsed);
    }
    return reports;
  }

  SteadyTime now_ = kT0;
  ProcessorChain chain_;
};

TEST_F(SenderReporterTest, NothingBeforeTheFirstPacket) {
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  EXPECT_TRUE(runAt(kT0 + 5s).empty());
}

TEST_F(SenderReporterTest, OneSecondAfterTheFirstPacketThenEverySecond) {
  sendAt(kT0, 0, 100);
  EXPECT_EQ(chain_.PollTimeout(), kT0 + 1s);
  const struct {
    Nanoseconds at;
    size_t reports;
  } steps[] = {
      {999ms, 0}, {1s, 1}, {1500ms, 0}, {1999ms, 0}, {2s, 1}, {2s, 0},
      {4700ms, 1},  // 3 s missed: one report, not two
      {4999ms, 0}, {5s, 1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(runAt(kT0 + s.at).size(), s.reports) << "at " << s.at.count() << "ns";
  }
  EXPECT_EQ(chain_.PollTimeout(), kT0 + 6s);
}

TEST_F(SenderReporterTest, ReportContents) {
  // 15 frames/s: timestamps 5999 apart, one packet each; the last at 0.933 s.
  uint32_t ts = 0xFFFFD000;  // wraps before the report
  for (int i = 0; i < 15; ++i) {
    sendAt(kT0 + 66'666'666ns * i, ts, 1000 + i);
    ts += 5999;
  }
  const uint32_t lastTs = ts - 5999;
  const auto reports = runAt(kT0 + 1s);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].size(), 2u) << "SR, then SDES";
  const auto* sr = std::get_if<rtcp::SenderReport>(&reports[0][0]);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->ssrc, kSSRC);
  EXPECT_EQ(sr->packetCount, 15u);
  EXPECT_EQ(sr->octetCount, 15u * 1000 + 105) << "payload octets only";
  EXPECT_TRUE(sr->reports.empty());
  EXPECT_EQ(sr->ntpTime, rtcp::NTPFromWallTime(WallTime{kWallAtT0 + 1, 0, 0, "UTC"}));
  // Extrapolated from the last packet (sent 66,666,676 ns earlier) at 90 kHz.
  const Nanoseconds sinceLast = 1s - 66'666'666ns * 14;
  EXPECT_EQ(sr->rtpTime, lastTs + static_cast<uint32_t>(sinceLast.count() * 90000 / 1'000'000'000));
  EXPECT_EQ(reports[0][1], rtcp::RTCPPacket(rtcp::SourceDescription::CNAME(kSSRC, "cname-1")));
}

// The viewer maps RTP to NTP time with two reports: their differences must
// agree at 90 kHz.
TEST_F(SenderReporterTest, ConsecutiveReportsAgreeOnTheClockRate) {
  sendAt(kT0, 1000, 10);
  auto first = runAt(kT0 + 1s);
  sendAt(kT0 + 1500ms, 1000 + 135000, 10);  // on time: 1.5 s x 90 kHz
  auto second = runAt(kT0 + 2s);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const auto& a = std::get<rtcp::SenderReport>(first[0][0]);
  const auto& b = std::get<rtcp::SenderReport>(second[0][0]);
  EXPECT_EQ(a.rtpTime, 1000u + 90000);
  EXPECT_EQ(b.rtpTime - a.rtpTime, 90000u);
  EXPECT_EQ(b.ntpTime - a.ntpTime, uint64_t{1} << 32);
  EXPECT_EQ(b.packetCount, 2u);
}

TEST_F(SenderReporterTest, UnboundAndUnknownStreamsAreNotReported) {
  rtp::RTPPacket other;
  other.ssrc = 77;
  chain_.OnOutgoingRTP(other, kT0);
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  sendAt(kT0, 0, 10);
  chain_.UnbindLocalStream(kSSRC);
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  EXPECT_TRUE(runAt(kT0 + 2s).empty());
}

}  // namespace
}  // namespace tavrin::rtc::media
