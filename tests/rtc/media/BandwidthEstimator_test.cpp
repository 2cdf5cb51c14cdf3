#include "rtc/media/BandwidthEstimator.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>

#include "TestSupport.h"
#include "rtc/media/Pacer.h"
#include "rtc/media/TWCCFeedbackGenerator.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMin = 150'000;
constexpr int64_t kMax = 2'500'000;
constexpr uint8_t kExtensionID = 5;
constexpr uint32_t kSSRC = 0x1234;
const SteadyTime kT0 = SteadyTime{} + 1000s;

struct Phase {
  Nanoseconds from;
  int64_t capacity;  // bits/s of the bottleneck from then on
};

// The mean target over [from, to) must lie in [low, high]; the mean time
// packets waited in the bottleneck's queue then must stay under maxQueue (a
// frame's own burst waits about 10 ms at 4 Mbit/s).
struct Expect {
  Nanoseconds from, to;
  int64_t low, high;
  Nanoseconds maxQueue = 10s;
};

struct Scenario {
  const char* name;
  std::vector<Phase> phases;
  Nanoseconds duration;
  std::vector<Expect> expects;
  double loss = 0;        // random, before the queue
  int reorderEvery = 0;   // every n-th packet is held back 10 ms on the path
  Nanoseconds gapFrom{}, gapTo{};  // the viewer's reports are lost in between
  // The screen encoder as it is: frames per second, a key frame of
  // keyframeScale mean frames every keyframeEvery, and frames that fill
  // only `fill` of the target (a screen that changes little).
  int fps = 30;
  Nanoseconds keyframeEvery{};
  double keyframeScale = 1;
  double fill = 1;
  // The bottleneck's queue holds this much sending at its rate (tbf's
  // latency); beyond it packets are dropped at its tail.
  Nanoseconds queueLimit = std::chrono::milliseconds(400);
  // Lost packets are asked for again and resent once, a round trip later.
  bool retransmit = false;
  // Frames leave through the pacer, as the helper sends them.
  bool paced = false;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// The screen encoder as the helper runs it, over a link whose queue holds
// 200 ms (tbf's latency): 15 frames/s, lost packets resent, frames through
// the pacer.
Scenario ScreenEncoder(Scenario s) {
  s.fps = 15;
  s.queueLimit = std::chrono::milliseconds(200);
  s.retransmit = true;
  s.paced = true;
  return s;
}

// A sender that encodes at the target (a frame of target/fps every frame
// interval, sent at once or through the pacer), a drop-tail bottleneck with
// 20 ms of propagation each way, and our own feedback generator as the
// viewer.
class PathSimulation {
 public:
  explicit PathSimulation(const Scenario& s) : s_(s), estimator_({kMin, kMax, kMax}), rng_(7) {
    generator_.BindRemoteStream({kSSRC, 102, testing::H264Codec(), kExtensionID}, kT0);
  }

  struct Sample {
    Nanoseconds at;
    int64_t target;
  };

  void Run() {
    Nanoseconds nextFrame{}, nextKeyframe{};
    for (Nanoseconds t{}; t < s_.duration; t += 1ms) {
      const SteadyTime now = kT0 + t;
      if (t >= nextFrame) {
        const bool key = s_.keyframeEvery > 0ns && t >= nextKeyframe;
        if (key) nextKeyframe += s_.keyframeEvery;
        sendFrame(t, key);
        nextFrame += std::chrono::microseconds(1'000'000 / s_.fps);
      }
      resendLost(t);
      drainPacer(t);
      deliverMedia(t);
      if (auto due = generator_.PollTimeout(); due && *due <= now) {
        generator_.OnTimeout(now);
        collectFeedback(t);
      }
      while (!feedback_.empty() && feedback_.begin()->first <= t) {
        estimator_.OnFeedback(feedback_.begin()->second, kT0 + feedback_.begin()->first);
        feedback_.erase(feedback_.begin());
      }
      if (auto due = estimator_.PollTimeout(); due && *due <= now) estimator_.OnTimeout(now);
      if (t % 100ms == 0ms) {
        const int64_t target = estimator_.TargetBitsPerSecond();
        EXPECT_GE(target, kMin) << "at " << t.count() / 1'000'000 << " ms";
        EXPECT_LE(target, kMax) << "at " << t.count() / 1'000'000 << " ms";
        samples_.push_back({t, target});
      }
    }
  }

  double MeanTarget(Nanoseconds from, Nanoseconds to) const {
    double sum = 0;
    int n = 0;
    for (const Sample& s : samples_) {
      if (s.at >= from && s.at < to) {
        sum += static_cast<double>(s.target);
        ++n;
      }
    }
    return n ? sum / n : 0;
  }
  Nanoseconds MeanQueue(Nanoseconds from, Nanoseconds to) const {
    Nanoseconds sum{};
    int64_t n = 0;
    for (const auto& [at, wait] : queueWaits_) {
      if (at >= from && at < to) {
        sum += wait;
        ++n;
      }
    }
    return n ? sum / n : Nanoseconds{};
  }

 private:
  static constexpr size_t kPacketBytes = 1250;  // payload and every header up to IP
  static constexpr Nanoseconds kPropagation = 20ms;
  static constexpr Nanoseconds kMaxQueue = 400ms;

  int64_t capacityAt(Nanoseconds t) const {
    int64_t c = s_.phases.front().capacity;
    for (const Phase& p : s_.phases) {
      if (t >= p.from) c = p.capacity;
    }
    return c;
  }

  // The encoder's frame at the current target, into packets.
  void sendFrame(Nanoseconds t, bool key) {
    const double mean = static_cast<double>(estimator_.TargetBitsPerSecond()) / 8 / s_.fps * s_.fill;
    size_t bytes = static_cast<size_t>(mean * (key ? s_.keyframeScale : 1));
    setPacingRate();
    while (bytes > 0) {
      const size_t size = std::min(bytes, kPacketBytes);
      bytes -= size;
      rtp::RTPPacket p = testing::Incoming(kSSRC, 1);
      p.payload.assign(std::max(size, p.HeaderSize()) - p.HeaderSize(), 0);
      if (s_.paced) {
        pacer_.Enqueue(std::move(p), false, kT0 + t);
      } else {
        transmit(t, size, false);
      }
    }
    drainPacer(t);
  }

  void setPacingRate() {
    const int64_t target = estimator_.TargetBitsPerSecond();
    pacer_.SetTargetRate(target, target < estimator_.MaxBitsPerSecond());
  }

  void drainPacer(Nanoseconds t) {
    setPacingRate();
    while (std::optional<Pacer::Due> d = pacer_.PopDue(kT0 + t)) transmit(t, d->packet.SerializedSize(), d->retransmission);
  }

  // One packet onto the path: numbered, into the bottleneck's queue or
  // dropped at its tail.
  void transmit(Nanoseconds t, size_t size, bool resent) {
    const uint16_t seq = nextSeq_++;
    estimator_.OnPacketSent(seq, size, kT0 + t);
    ++packets_;
    sentBytes_ += size;
    const bool lostAtRandom =
        s_.loss > 0 && static_cast<double>(rng_()) < s_.loss * static_cast<double>(std::mt19937::max());
    const Nanoseconds start = std::max(t, linkFree_);
    const Nanoseconds done =
        start + std::chrono::nanoseconds(static_cast<int64_t>(size) * 8 * 1'000'000'000 / capacityAt(t));
    const bool tailDrop = done - t > std::min(kMaxQueue, s_.queueLimit);
    if (lostAtRandom || tailDrop) {
      if (s_.retransmit && !resent) lost_.emplace(t + 2 * kPropagation + 20ms, size);
      return;
    }
    linkFree_ = done;
    queueWaits_.emplace_back(t, start - t);
    Nanoseconds arrival = done + kPropagation;
    if (s_.reorderEvery > 0 && packets_ % s_.reorderEvery == 0) arrival += 10ms;
    inFlight_.emplace(arrival, seq);
  }

  // The viewer's NACK came back: the packet goes again under a new number.
  void resendLost(Nanoseconds t) {
    while (!lost_.empty() && lost_.begin()->first <= t) {
      const size_t size = lost_.begin()->second;
      lost_.erase(lost_.begin());
      if (s_.paced) {
        rtp::RTPPacket p = testing::Incoming(kSSRC, 1);
        p.payload.assign(std::max(size, p.HeaderSize()) - p.HeaderSize(), 0);
        pacer_.Enqueue(std::move(p), true, kT0 + t);
      } else {
        transmit(t, size, true);
      }
    }
  }

  void deliverMedia(Nanoseconds t) {
    while (!inFlight_.empty() && inFlight_.begin()->first <= t) {
      rtp::RTPPacket p = testing::Incoming(kSSRC, 1);
      const uint16_t seq = inFlight_.begin()->second;
      p.SetExtension(kExtensionID, {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
      generator_.OnIncomingRTP(p, kT0 + inFlight_.begin()->first);
      inFlight_.erase(inFlight_.begin());
    }
  }

  void collectFeedback(Nanoseconds t) {
    while (auto out = generator_.PollOutput()) {
      const auto* rtcp = std::get_if<SendRTCP>(&*out);
      if (!rtcp) continue;
      auto parsed = rtcp::ParseCompound(rtcp->compound);
      ASSERT_TRUE(parsed.ok());
      for (const rtcp::RTCPPacket& packet : *parsed) {
        const auto* cc = std::get_if<rtcp::TransportLayerCC>(&packet);
        if (cc && !(t >= s_.gapFrom && t < s_.gapTo)) feedback_.emplace(t + kPropagation, *cc);
      }
    }
  }

  const Scenario& s_;
  BandwidthEstimator estimator_;
  Pacer pacer_;
  std::multimap<Nanoseconds, size_t> lost_;  // when the NACK is in, size
  size_t sentBytes_ = 0;
  TWCCFeedbackGenerator generator_{0xFEED};
  std::mt19937 rng_;
  uint16_t nextSeq_ = 65'000;  // the numbers wrap early in every run
  int64_t packets_ = 0;
  Nanoseconds linkFree_{};
  std::multimap<Nanoseconds, uint16_t> inFlight_;
  std::multimap<Nanoseconds, rtcp::TransportLayerCC> feedback_;
  std::vector<Sample> samples_;
  std::vector<std::pair<Nanoseconds, Nanoseconds>> queueWaits_;
};

class BandwidthEstimatorPath : public ::testing::TestWithParam<Scenario> {};

TEST_P(BandwidthEstimatorPath, SettlesWhereTheLinkAllows) {
  const Scenario& s = GetParam();
  PathSimulation sim(s);
  sim.Run();
  for (const Expect& e : s.expects) {
    const double mean = sim.MeanTarget(e.from, e.to);
    const auto queue = std::chrono::duration_cast<std::chrono::milliseconds>(sim.MeanQueue(e.from, e.to));
    const std::string when = std::to_string(e.from / 1s) + "-" + std::to_string(e.to / 1s) + " s";
    EXPECT_GE(mean, static_cast<double>(e.low)) << when;
    EXPECT_LE(mean, static_cast<double>(e.high)) << when;
    EXPECT_LT(queue, e.maxQueue) << when;
    std::cout << "[ " << s.name << " ] " << when << ": target " << static_cast<int64_t>(mean / 1000)
              << " kbit/s, queue " << queue.count() << " ms\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, BandwidthEstimatorPath,
    ::testing::Values(
        // Wider than the configured rate: the target stays at it.
        Scenario{"steady", {{0s, 4'000'000}}, 30s, {{5s, 30s, 2'400'000, kMax, 20ms}}},
        // The link narrows to 1 Mbit/s: the target follows within seconds
        // and keeps the queue short.
        Scenario{"step_down",
                 {{0s, 4'000'000}, {10s, 1'000'000}},
                 40s,
                 {{5s, 10s, 2'400'000, kMax}, {15s, 40s, 600'000, 1'000'000, 100ms}}},
        // The link frees up: the target climbs back to the configured rate.
        Scenario{"step_up",
                 {{0s, 1'000'000}, {20s, 4'000'000}},
                 70s,
                 {{10s, 20s, 600'000, 1'000'000, 100ms}, {55s, 70s, 2'200'000, kMax}}},
        // Light random loss is no congestion.
        Scenario{"loss_1pct", {{0s, 4'000'000}}, 30s, {{5s, 30s, 2'300'000, kMax}}, 0.01},
        // Heavy loss caps the rate however short the queue.
        Scenario{"loss_20pct", {{0s, 4'000'000}}, 30s, {{10s, 30s, kMin, 300'000}}, 0.20},
        // Packets overtaking each other are no queue either.
        Scenario{"reordering", {{0s, 4'000'000}}, 30s, {{5s, 30s, 2'300'000, kMax}}, 0, 7},
        // Reports stop for 3 s: the target drops, and comes back with them.
        Scenario{"feedback_gap",
                 {{0s, 4'000'000}},
                 45s,
                 {{12500ms, 13s, kMin, 1'200'000}, {35s, 45s, 2'200'000, kMax}},
                 0,
                 0,
                 10s,
                 13s},
        // A home uplink of 1 Mbit/s with 200 ms of queue, and the screen
        // encoder as it is: 15 frames/s, a key frame ten times the mean
        // every 4 s, frames at 70 % of the target, lost packets resent.
        ScreenEncoder({.name = "thin_uplink",
                 .phases = {{0s, 1'000'000}},
                 .duration = 40s,
                 .expects = {{10s, 40s, 500'000, 1'000'000, 150ms}},
                 .keyframeEvery = 4s,
                 .keyframeScale = 10,
                 .fill = 0.7}),
        // The same uplink, a screen that changes little (frames at 40 % of
        // the target) and a viewer asking for a key frame every 2 s: the
        // bursts must not read as a link thinner than it is.
        ScreenEncoder({.name = "thin_uplink_quiet_screen",
                 .phases = {{0s, 1'000'000}},
                 .duration = 40s,
                 .expects = {{10s, 40s, 350'000, 1'000'000, 150ms}},
                 .keyframeEvery = 2s,
                 .keyframeScale = 25,
                 .fill = 0.4}),
        // Hotel Wi-Fi: 600 kbit/s, the same encoder; then the link frees up
        // and the target is back above 1 Mbit/s within 3 to 5 s.
        ScreenEncoder({.name = "thin_600k",
                 .phases = {{0s, 4'000'000}, {10s, 600'000}, {40s, 4'000'000}},
                 .duration = 60s,
                 .expects = {{5s, 10s, 2'000'000, kMax},
                             {20s, 40s, 300'000, 600'000, 150ms},
                             {43s, 45s, 1'000'000, kMax},
                             {50s, 60s, 1'500'000, kMax}},
                 .keyframeEvery = 4s,
                 .keyframeScale = 10,
                 .fill = 0.7})),
    [](const auto& info) { return std::string(info.param.name); });

// What a report is matched against: only numbers we sent and not yet heard of.
class BandwidthEstimatorFeedback : public ::testing::Test {
 protected:
  BandwidthEstimatorFeedback() : estimator_({kMin, kMax, kMax}) {}

  // 30 packets from `first`, all lost according to the report.
  static rtcp::TransportLayerCC allLost(uint16_t first, uint8_t count) {
    std::vector<rtcp::TWCCPacketStatus> statuses(30, {false, 0});
    return rtcp::TransportLayerCC::Build(1, kSSRC, first, 0, count, statuses);
  }
  void sendUntil(Nanoseconds to) {
    for (; sentUntil_ < to; sentUntil_ += 10ms) estimator_.OnPacketSent(seq_++, 1000, kT0 + sentUntil_);
  }
  // The first ten numbers arrived, reported at `at`.
  void reportFirstTenArrived(Nanoseconds at) {
    std::vector<rtcp::TWCCPacketStatus> statuses(10, {true, 4});
    estimator_.OnFeedback(rtcp::TransportLayerCC::Build(1, kSSRC, 0, 0, 0, statuses), kT0 + at);
  }

  BandwidthEstimator estimator_;
  uint16_t seq_ = 0;
  Nanoseconds sentUntil_{};
};

TEST_F(BandwidthEstimatorFeedback, LossesCountOncePerPacket) {
  sendUntil(300ms);
  estimator_.OnFeedback(allLost(0, 0), kT0 + 300ms);
  const int64_t afterFirst = estimator_.TargetBitsPerSecond();
  EXPECT_LT(afterFirst, kMax) << "all lost: the cap must fall";
  // The same report again, later: those packets were already counted.
  sendUntil(1000ms);
  estimator_.OnFeedback(allLost(0, 1), kT0 + 1000ms);
  EXPECT_EQ(estimator_.TargetBitsPerSecond(), afterFirst);
}

TEST_F(BandwidthEstimatorFeedback, ReportsAboutOtherNumbersAreNoFeedback) {
  sendUntil(500ms);  // numbers 0..49
  // Numbers we never sent keep coming; the real ones are never reported.
  for (Nanoseconds t = 100ms; t < 1s; t += 100ms) {
    sendUntil(t + 500ms);
    estimator_.OnFeedback(allLost(30'000, static_cast<uint8_t>(t / 100ms)), kT0 + t);
    estimator_.OnTimeout(kT0 + t);
  }
  EXPECT_EQ(estimator_.TargetBitsPerSecond(), kMax) << "neither counted as loss";
  // ...and the silence about our own packets still reads as a gap.
  EXPECT_EQ(estimator_.PollTimeout(), kT0 + BandwidthEstimator::kFeedbackTimeout);
  estimator_.OnTimeout(kT0 + BandwidthEstimator::kFeedbackTimeout);
  EXPECT_LT(estimator_.TargetBitsPerSecond(), kMax);
}

TEST_F(BandwidthEstimatorFeedback, NoTimeoutWhileNothingIsSent) {
  EXPECT_EQ(estimator_.PollTimeout(), std::nullopt);
  sendUntil(100ms);
  reportFirstTenArrived(150ms);
  EXPECT_EQ(estimator_.PollTimeout(), std::nullopt) << "everything sent was reported";
  estimator_.OnTimeout(kT0 + 10s);
  EXPECT_EQ(estimator_.TargetBitsPerSecond(), kMax);
}

// A screen encoder starved of rate sends a frame every few seconds; the
// silence before a frame is no missing report, and the one after it counts
// from the frame.
TEST_F(BandwidthEstimatorFeedback, APauseInSendingIsNoMissingReport) {
  sendUntil(100ms);
  reportFirstTenArrived(150ms);
  const int64_t before = estimator_.TargetBitsPerSecond();
  estimator_.OnPacketSent(seq_++, 1000, kT0 + 3s);
  EXPECT_EQ(estimator_.PollTimeout(), kT0 + 3s + BandwidthEstimator::kFeedbackTimeout);
  estimator_.OnTimeout(kT0 + 3s);
  EXPECT_EQ(estimator_.TargetBitsPerSecond(), before);
  estimator_.OnTimeout(kT0 + 3s + BandwidthEstimator::kFeedbackTimeout);
  EXPECT_LT(estimator_.TargetBitsPerSecond(), before) << "a packet unanswered for the whole time is";
}

TEST(BandwidthEstimatorBounds, StartIsClampedToTheBounds) {
  EXPECT_EQ(BandwidthEstimator({kMin, kMax, 10'000'000}).TargetBitsPerSecond(), kMax);
  EXPECT_EQ(BandwidthEstimator({kMin, kMax, 1'000}).TargetBitsPerSecond(), kMin);
}

}  // namespace
}  // namespace tavrin::rtc::media
