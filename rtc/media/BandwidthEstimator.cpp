#include "rtc/media/BandwidthEstimator.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrin::rtc::media {

namespace {

using namespace std::chrono_literals;

// Packets sent within this span belong to one group: a frame leaves in a
// burst, and the path's queue is judged by whole bursts, not packets.
constexpr Nanoseconds kBurstSpan = 5ms;
// A packet that arrives this soon after the group's last, and sooner than
// it was sent after it, caught up in a queue that drained: same group.
constexpr Nanoseconds kBurstArrival = 5ms;
constexpr Nanoseconds kMaxBurstDuration = 100ms;
// Groups this far apart on the viewer's clock share no queue: start over.
constexpr Nanoseconds kArrivalReset = 3s;

constexpr size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr size_t kMaxDeltasWeight = 60;
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kMinThreshold = 6, kMaxThreshold = 600;
constexpr double kOveruseTimeMs = 10;

constexpr double kDecreaseFactor = 0.85;
constexpr double kIncreasePerSecond = 1.25;
constexpr double kThroughputHeadroom = 2.0;
constexpr int64_t kThroughputMargin = 10'000;
constexpr Nanoseconds kAckWindow = 500ms;

constexpr size_t kMinLossPackets = 20;
constexpr Nanoseconds kMinLossInterval = 200ms;
constexpr Nanoseconds kLossDecreaseInterval = 300ms;
constexpr Nanoseconds kLossIncreaseInterval = 200ms;

constexpr Nanoseconds kTimeoutStep = 500ms;
constexpr double kTimeoutFactor = 0.8;

double Ms(Nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

BandwidthEstimator::BandwidthEstimator(Config config) : config_(config) {
  target_ = std::clamp(config_.startBitsPerSecond, config_.minBitsPerSecond, config_.maxBitsPerSecond);
  delayRate_ = target_;
  lossRate_ = config_.maxBitsPerSecond;
}

void BandwidthEstimator::OnPacketSent(uint16_t transportSeq, size_t bytes, SteadyTime at) {
  const int64_t seq = sendUnwrapper_.Unwrap(transportSeq);
  sent_[seq] = Sent{at, bytes, false};
  while (sent_.size() > kMaxHistory) sent_.erase(sent_.begin());
  latestSent_ = std::max(latestSent_.value_or(seq), seq);
  if (!firstSentAt_) firstSentAt_ = at;
  if (!awaitingSince_) awaitingSince_ = at;
}

std::optional<SteadyTime> BandwidthEstimator::PollTimeout() const {
  // Nothing went out since the last report: nothing is missing.
  if (!awaitingSince_) return std::nullopt;
  const SteadyTime since = *awaitingSince_;
  if (lastTimeoutDrop_ && *lastTimeoutDrop_ >= since) return *lastTimeoutDrop_ + kTimeoutStep;
  return since + kFeedbackTimeout;
}

void BandwidthEstimator::OnTimeout(SteadyTime now) {
  const std::optional<SteadyTime> due = PollTimeout();
  if (!due || now < *due) return;
  lastTimeoutDrop_ = now;
  delayRate_ = std::max(config_.minBitsPerSecond, static_cast<int64_t>(static_cast<double>(target_) * kTimeoutFactor));
  lossRate_ = std::min(lossRate_, delayRate_);
  setTarget();
}

void BandwidthEstimator::OnFeedback(const rtcp::TransportLayerCC& feedback, SteadyTime now) {
  if (!latestSent_) return;
  Result<std::vector<rtcp::TWCCPacketStatus>> statuses = feedback.Statuses();
  if (!statuses) return;
  const auto step = static_cast<int16_t>(
      static_cast<uint16_t>(feedback.baseSequenceNumber - static_cast<uint16_t>(*latestSent_)));
  const int64_t base = *latestSent_ + step;

  std::vector<Arrival> arrivals;
  std::optional<Nanoseconds> rtt;
  Nanoseconds arrived = std::chrono::microseconds(int64_t{feedback.referenceTime} *
                                                  rtcp::TransportLayerCC::kReferenceTimeMicros);
  bool any = false;
  for (size_t i = 0; i < statuses->size(); ++i) {
    const rtcp::TWCCPacketStatus& s = (*statuses)[i];
    if (s.received) arrived += std::chrono::microseconds(int64_t{s.delta} * rtcp::TransportLayerCC::kDeltaTickMicros);
    auto it = sent_.find(base + static_cast<int64_t>(i));
    if (it == sent_.end() || it->second.reported) continue;
    it->second.reported = true;
    any = true;
    if (!s.received) {
      ++lossLost_;
      continue;
    }
    ++lossReceived_;
    arrivals.push_back({it->first, it->second.at, arrived, it->second.bytes});
    const Nanoseconds r = now - it->second.at;
    if (!rtt || r < *rtt) rtt = r;
  }
  if (!any) return;  // nothing we sent: not a report about our packets
  awaitingSince_.reset();
  if (rtt) rtt_ = rtt;
  if (!lossIntervalStart_) lossIntervalStart_ = firstSentAt_;

  // The queue shows in the order packets left it.
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.arrived < b.arrived; });
  for (const Arrival& a : arrivals) onArrival(a);

  controlLoss(now);
  controlRate(now);
  setTarget();
}

void BandwidthEstimator::updateAcked(const Arrival& a) {
  ackWindow_.emplace_back(a.arrived, a.bytes);
  ackBytes_ += a.bytes;
  if (!firstAckArrival_) firstAckArrival_ = a.arrived;
  while (!ackWindow_.empty() && ackWindow_.front().first <= a.arrived - kAckWindow) {
    ackBytes_ -= ackWindow_.front().second;
    ackWindow_.pop_front();
  }
  if (a.arrived - *firstAckArrival_ >= kAckWindow) {
    acked_ = static_cast<int64_t>(static_cast<double>(ackBytes_) * 8.0 / std::chrono::duration<double>(kAckWindow).count());
  }
}

void BandwidthEstimator::onArrival(const Arrival& a) {
  updateAcked(a);
  if (current_.empty) {
    current_ = Group{a.sent, a.sent, a.arrived, a.arrived, a.bytes, false};
    return;
  }
  // Sent before the group under way: it was overtaken, and says nothing
  // about the queue the later ones met.
  if (a.sent < current_.firstSent) return;
  const bool sameBurst = a.sent - current_.firstSent <= kBurstSpan;
  const Nanoseconds arrivalDelta = a.arrived - current_.lastArrived;
  const Nanoseconds sendDelta = a.sent - current_.lastSent;
  const bool caughtUp = arrivalDelta <= kBurstArrival && arrivalDelta - sendDelta < Nanoseconds{0} &&
                        a.arrived - current_.firstArrived < kMaxBurstDuration;
  if (sameBurst || caughtUp) {
    current_.lastSent = std::max(current_.lastSent, a.sent);
    current_.lastArrived = std::max(current_.lastArrived, a.arrived);
    current_.bytes += a.bytes;
    return;
  }
  closeGroup();
  previous_ = current_;
  current_ = Group{a.sent, a.sent, a.arrived, a.arrived, a.bytes, false};
}

void BandwidthEstimator::closeGroup() {
  if (previous_.empty) return;
  const Nanoseconds sendDelta = current_.lastSent - previous_.lastSent;
  const Nanoseconds arrivalDelta = current_.lastArrived - previous_.lastArrived;
  if (arrivalDelta > kArrivalReset || arrivalDelta < -kArrivalReset) {
    // A pause or a clock jump on the viewer's side: the old trend is moot.
    trendWindow_.clear();
    accumulatedDelay_ = smoothedDelay_ = 0;
    firstArrivalMs_.reset();
    deltas_ = 0;
    timeOverUsingMs_ = -1;
    overuseCount_ = 0;
    usage_ = Usage::Normal;
    return;
  }
  detect(Ms(arrivalDelta - sendDelta), Ms(sendDelta), Ms(current_.lastArrived));
}

void BandwidthEstimator::detect(double delayDeltaMs, double sendDeltaMs, double arrivalMs) {
  deltas_ = std::min<size_t>(deltas_ + 1, 1000);
  accumulatedDelay_ += delayDeltaMs;
  smoothedDelay_ = kSmoothing * smoothedDelay_ + (1 - kSmoothing) * accumulatedDelay_;
  if (!firstArrivalMs_) firstArrivalMs_ = arrivalMs;
  trendWindow_.emplace_back(arrivalMs - *firstArrivalMs_, smoothedDelay_);
  if (trendWindow_.size() > kTrendWindow) trendWindow_.pop_front();

  double trend = previousTrend_;
  if (trendWindow_.size() == kTrendWindow) {
    // Least-squares slope of the smoothed delay over arrival time.
    double sumX = 0, sumY = 0;
    for (const auto& [x, y] : trendWindow_) {
      sumX += x;
      sumY += y;
    }
    const double meanX = sumX / kTrendWindow, meanY = sumY / kTrendWindow;
    double num = 0, den = 0;
    for (const auto& [x, y] : trendWindow_) {
      num += (x - meanX) * (y - meanY);
      den += (x - meanX) * (x - meanX);
    }
    if (den != 0) trend = num / den;
  }
  const double modified = static_cast<double>(std::min(deltas_, kMaxDeltasWeight)) * trend * kTrendGain;

  if (modified > threshold_) {
    timeOverUsingMs_ = timeOverUsingMs_ < 0 ? sendDeltaMs / 2 : timeOverUsingMs_ + sendDeltaMs;
    ++overuseCount_;
    // Only a rise that lasts and still grows: one late group is jitter.
    if (timeOverUsingMs_ > kOveruseTimeMs && overuseCount_ > 1 && trend >= previousTrend_) {
      timeOverUsingMs_ = 0;
      overuseCount_ = 0;
      usage_ = Usage::Over;
    }
  } else if (modified < -threshold_) {
    timeOverUsingMs_ = -1;
    overuseCount_ = 0;
    usage_ = Usage::Under;
  } else {
    timeOverUsingMs_ = -1;
    overuseCount_ = 0;
    usage_ = Usage::Normal;
  }
  previousTrend_ = trend;
  updateThreshold(modified, arrivalMs);
}

void BandwidthEstimator::updateThreshold(double modified, double nowMs) {
  if (!lastThresholdUpdateMs_) lastThresholdUpdateMs_ = nowMs;
  const double magnitude = std::fabs(modified);
  // A spike (a key frame's burst) must not drag the threshold up with it.
  if (magnitude > threshold_ + 15) {
    lastThresholdUpdateMs_ = nowMs;
    return;
  }
  const double k = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
  const double dt = std::clamp(nowMs - *lastThresholdUpdateMs_, 0.0, 100.0);
  threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt, kMinThreshold, kMaxThreshold);
  lastThresholdUpdateMs_ = nowMs;
}

void BandwidthEstimator::controlRate(SteadyTime now) {
  const double dt = lastRateChange_ ? std::min(std::chrono::duration<double>(now - *lastRateChange_).count(), 1.0) : 0;
  lastRateChange_ = now;

  switch (usage_) {
    case Usage::Over:
      rateState_ = RateState::Decrease;
      break;
    case Usage::Normal:
      if (rateState_ == RateState::Hold) rateState_ = RateState::Increase;
      break;
    case Usage::Under:
      rateState_ = RateState::Hold;
      break;
  }

  const double current = static_cast<double>(delayRate_);
  double next = current;
  if (rateState_ == RateState::Increase) {
    const double ackedKbps = acked_ ? static_cast<double>(*acked_) / 1000 : 0;
    if (linkCapacityKbps_ && acked_ &&
        ackedKbps > *linkCapacityKbps_ + 3 * std::sqrt(linkCapacityVar_ * *linkCapacityKbps_)) {
      linkCapacityKbps_.reset();  // more gets through than the drops settled at: the link was freed
    }
    if (linkCapacityKbps_) {
      // Near the known capacity: about one packet more per response time.
      const double responseS = std::chrono::duration<double>(rtt_.value_or(100ms)).count() + 0.1;
      const double bitsPerFrame = current / 30;
      const double packetsPerFrame = std::ceil(bitsPerFrame / (1200 * 8));
      const double packetBits = bitsPerFrame / packetsPerFrame;
      next = current + std::max(4000.0, packetBits / responseS) * dt;
    } else {
      next = current + std::max(current * (std::pow(kIncreasePerSecond, dt) - 1), dt > 0 ? 1000.0 : 0.0);
    }
    if (acked_) {
      const double limit = kThroughputHeadroom * static_cast<double>(*acked_) + kThroughputMargin;
      if (next > limit) next = std::max(current, limit);
    }
  } else if (rateState_ == RateState::Decrease) {
    // Once per reaction time, unless the rate is far above what arrives.
    const Nanoseconds interval = std::clamp(rtt_.value_or(200ms), Nanoseconds{10ms}, Nanoseconds{200ms});
    const bool due = !lastDecrease_ || now - *lastDecrease_ >= interval ||
                     (acked_ && current > 2 * static_cast<double>(*acked_));
    if (due) {
      if (acked_) {
        next = std::min(current, kDecreaseFactor * static_cast<double>(*acked_));
        const double sample = static_cast<double>(*acked_) / 1000;
        if (!linkCapacityKbps_) {
          linkCapacityKbps_ = sample;
        } else {
          const double alpha = 0.05;
          linkCapacityKbps_ = (1 - alpha) * *linkCapacityKbps_ + alpha * sample;
          const double error = *linkCapacityKbps_ - sample;
          linkCapacityVar_ = std::clamp((1 - alpha) * linkCapacityVar_ + alpha * error * error /
                                                                              std::max(*linkCapacityKbps_, 1.0),
                                        0.4, 2.5);
        }
      } else {
        next = kDecreaseFactor * current;
      }
      lastDecrease_ = now;
    }
    // Let the queue drain before growing again.
    rateState_ = RateState::Hold;
  }
  delayRate_ = std::clamp(static_cast<int64_t>(next), config_.minBitsPerSecond, config_.maxBitsPerSecond);
}

void BandwidthEstimator::controlLoss(SteadyTime now) {
  const size_t total = lossReceived_ + lossLost_;
  if (total < kMinLossPackets || now - *lossIntervalStart_ < kMinLossInterval) return;
  const double loss = static_cast<double>(lossLost_) / static_cast<double>(total);
  lossReceived_ = lossLost_ = 0;
  lossIntervalStart_ = now;
  if (loss > 0.10) {
    const Nanoseconds interval = kLossDecreaseInterval + rtt_.value_or(Nanoseconds{0});
    if (lastLossDecrease_ && now - *lastLossDecrease_ < interval) return;
    lastLossDecrease_ = now;
    const double base = static_cast<double>(std::min(lossRate_, target_));
    lossRate_ = std::max(config_.minBitsPerSecond, static_cast<int64_t>(base * (1 - 0.5 * loss)));
  } else if (loss < 0.02) {
    if (lastLossIncrease_ && now - *lastLossIncrease_ < kLossIncreaseInterval) return;
    lastLossIncrease_ = now;
    double next = static_cast<double>(lossRate_) * 1.05;
    if (acked_) {
      const double limit = kThroughputHeadroom * static_cast<double>(*acked_) + kThroughputMargin;
      if (next > limit) next = std::max(static_cast<double>(lossRate_), limit);
    }
    lossRate_ = std::min(config_.maxBitsPerSecond, static_cast<int64_t>(next));
  }
}

void BandwidthEstimator::setTarget() {
  target_ = std::clamp(std::min(delayRate_, lossRate_), config_.minBitsPerSecond, config_.maxBitsPerSecond);
}

}  // namespace tavrin::rtc::media
