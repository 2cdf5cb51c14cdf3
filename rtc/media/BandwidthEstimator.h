// Send-side bandwidth estimation from transport-wide feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 for the numbers and
// reports, draft-ietf-rmcat-gcc for the control): what rate the path to the
// viewer carries now, as a target for the encoder.
//
// Three parts, and the target is the smallest of what they allow:
//   - delay: packets sent within a burst form a group; the change of
//     one-way delay from group to group is smoothed and its trend over the
//     last groups is compared with a threshold that adapts to the trend
//     itself (so a path with jitter does not read as a queue). A rising
//     trend that lasts is overuse, a falling one underuse;
//   - rate control (AIMD): on overuse the rate drops to 85 % of what the
//     viewer received in the last half second; otherwise it grows, by 25 %
//     a second while far from the rate the last drops settled at (the link
//     was freed: back from 600 kbit/s above 1 Mbit/s within about 3 s), by
//     about a packet per round trip near it; underuse holds it, letting
//     queues drain. It never grows beyond twice what was received, so a
//     sender that sends little (a still screen) does not build up a rate it
//     never tried, while a screen encoder that fills only part of its
//     target still climbs;
//   - loss: over each interval of feedback with enough packets, more than
//     10 % lost cuts the cap by half the loss, less than 2 % lets it grow by
//     5 % a second.
// Without any feedback for kFeedbackTimeout after a packet went out, the
// target drops by a fifth per further half second: the viewer's reports or
// the path itself are gone.
//
// Sans-I/O: sent packets, feedback and time come in; the target goes out.
// The numbers are the estimator's own 16-bit counter, as written on the wire.
// Threads: one owner; nothing locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "common/Time.h"
#include "rtc/rtcp/TransportLayerCC.h"
#include "rtc/rtp/SequenceNumber.h"

namespace tavrin::rtc::media {

class BandwidthEstimator {
 public:
  struct Config {
    int64_t minBitsPerSecond = 150'000;
    int64_t maxBitsPerSecond = 2'500'000;
    int64_t startBitsPerSecond = 2'500'000;  // clamped to the bounds
  };
  // What the delay detector makes of the latest groups.
  enum class Usage { Normal, Over, Under };

  static constexpr Nanoseconds kFeedbackTimeout = std::chrono::milliseconds(1000);
  // Packets kept for feedback to name; older ones are forgotten.
  static constexpr size_t kMaxHistory = 8192;

  explicit BandwidthEstimator(Config config);

  // A packet carrying this transport-wide number left at `at`; size is
  // everything above UDP that the path carries for it.
  void OnPacketSent(uint16_t transportSeq, size_t bytes, SteadyTime at);
  // A report from the viewer, arrived at `now`. Reports about numbers we
  // never sent, or about packets already reported, change nothing.
  void OnFeedback(const rtcp::TransportLayerCC& feedback, SteadyTime now);
  // Feedback that stopped coming: call at PollTimeout's instant.
  void OnTimeout(SteadyTime now);
  std::optional<SteadyTime> PollTimeout() const;

  int64_t TargetBitsPerSecond() const { return target_; }
  int64_t MaxBitsPerSecond() const { return config_.maxBitsPerSecond; }
  Usage DelayUsage() const { return usage_; }
  // What the viewer received over the last half second, once known.
  std::optional<int64_t> AckedBitsPerSecond() const { return acked_; }

 private:
  struct Sent {
    SteadyTime at;
    size_t bytes = 0;
    bool reported = false;
  };
  struct Arrival {
    int64_t seq;
    SteadyTime sent;
    Nanoseconds arrived;  // on the viewer's clock
    size_t bytes;
  };
  struct Group {
    SteadyTime firstSent, lastSent;
    Nanoseconds firstArrived{}, lastArrived{};
    size_t bytes = 0;
    bool empty = true;
  };

  void onArrival(const Arrival& a);
  void closeGroup();
  void detect(double delayDeltaMs, double sendDeltaMs, double arrivalMs);
  void updateThreshold(double modified, double nowMs);
  void controlRate(SteadyTime now);
  void controlLoss(SteadyTime now);
  void updateAcked(const Arrival& a);
  void setTarget();

  const Config config_;
  int64_t target_;
  int64_t delayRate_;
  int64_t lossRate_;

  rtp::SequenceUnwrapper sendUnwrapper_;
  std::map<int64_t, Sent> sent_;
  std::optional<int64_t> latestSent_;
  std::optional<SteadyTime> firstSentAt_;
  // The first packet sent since the last report: the silence that counts
  // starts there (a sender that paused for seconds is owed no report).
  std::optional<SteadyTime> awaitingSince_;

  // Feedback.
  std::optional<SteadyTime> lastTimeoutDrop_;
  std::optional<Nanoseconds> rtt_;

  // Groups and the trend of their delays.
  Group current_, previous_;
  double accumulatedDelay_ = 0;
  double smoothedDelay_ = 0;
  std::deque<std::pair<double, double>> trendWindow_;  // (arrival ms, smoothed delay ms)
  std::optional<double> firstArrivalMs_;
  size_t deltas_ = 0;
  double threshold_ = 12.5;
  std::optional<double> lastThresholdUpdateMs_;
  double previousTrend_ = 0;
  double timeOverUsingMs_ = -1;
  int overuseCount_ = 0;
  Usage usage_ = Usage::Normal;

  // AIMD.
  enum class RateState { Hold, Increase, Decrease } rateState_ = RateState::Increase;
  std::optional<SteadyTime> lastRateChange_;
  std::optional<SteadyTime> lastDecrease_;
  std::optional<double> linkCapacityKbps_;  // average of the rates drops settled at
  double linkCapacityVar_ = 0.4;

  // Acknowledged rate: arrivals of the last window.
  std::deque<std::pair<Nanoseconds, size_t>> ackWindow_;
  size_t ackBytes_ = 0;
  std::optional<Nanoseconds> firstAckArrival_;
  std::optional<int64_t> acked_;

  // Loss over an interval of feedback.
  size_t lossReceived_ = 0, lossLost_ = 0;
  std::optional<SteadyTime> lossIntervalStart_;
  std::optional<SteadyTime> lastLossIncrease_;
  std::optional<SteadyTime> lastLossDecrease_;
};

}  // namespace tavrin::rtc::media
