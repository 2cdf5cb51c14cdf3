#include "rtc/media/ReceptionStatistics.h"

#include <algorithm>
#include <cmath>

#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The cumulative-lost field is a signed 24-bit number (RFC 3550 section
// 6.4.1): clamp rather than wrap.
int32_t clampLost(int64_t lost) { return static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF)); }

}  // namespace

void ReceptionStatistics::OnPacket(const rtp::RTPPacket& packet, SteadyTime now) {
  const int64_t seq = unwrapper_.Unwrap(packet.sequenceNumber);
  const bool first = received_ == 0;
  ++received_;
  payloadBytes_ += packet.payload.size();
  headerBytes_ += packet.HeaderSize() + packet.paddingSize;
  if (first) {
    base_ = highest_ = seq;
    firstArrival_ = now;
  } else if (seq < base_) {
    base_ = seq;  // reordered ahead of the first packet we saw
  }
  const bool inOrder = first || seq > highest_;
  if (seq > highest_) highest_ = seq;
  if (!inOrder || (lastTimestamp_ && *lastTimestamp_ == packet.timestamp)) return;

  // RFC 3550 appendix A.8: D is the change in transit time between two
  // packets, on the RTP clock; jitter is its smoothed absolute value (gain
  // 1/16). The timestamp step is taken modulo 2^32, so a wrap in between is
  // a small step.
  const int64_t arrival = arrivalTicks(now);
  if (lastTimestamp_) {
    const int64_t tsStep = static_cast<int32_t>(packet.timestamp - *lastTimestamp_);
    const double d = std::abs(static_cast<double>((arrival - lastArrival_) - tsStep));
    jitter_ += (d - jitter_) / 16.0;
  }
  lastArrival_ = arrival;
  lastTimestamp_ = packet.timestamp;
}

void ReceptionStatistics::OnSenderReport(const rtcp::SenderReport& report, SteadyTime now) {
  lastSRMiddle_ = rtcp::NTPMiddle32(report.ntpTime);
  lastSRArrival_ = now;
}

int64_t ReceptionStatistics::CumulativeLost() const {
  if (received_ == 0) return 0;
  return (highest_ - base_ + 1) - static_cast<int64_t>(received_);
}

Nanoseconds ReceptionStatistics::JitterTime() const {
  if (clockRate_ == 0) return Nanoseconds::zero();
  return Nanoseconds(static_cast<int64_t>(jitter_ * kNanosPerSecond / clockRate_));
}

rtcp::ReceptionReport ReceptionStatistics::MakeReport(uint32_t ssrc, SteadyTime now) {
  rtcp::ReceptionReport block;
  block.ssrc = ssrc;
  const int64_t expected = highest_ - base_ + 1;
  const int64_t expectedInterval = expected - expectedPrior_;
  const int64_t receivedInterval = static_cast<int64_t>(received_ - receivedPrior_);
  const int64_t lostInterval = expectedInterval - receivedInterval;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  block.fractionLost =
      (expectedInterval <= 0 || lostInterval <= 0) ? 0 : static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
  block.totalLost = clampLost(CumulativeLost());
  block.extendedHighestSequenceNumber = static_cast<uint32_t>(highest_);
  block.jitter = static_cast<uint32_t>(jitter_);
  if (lastSRMiddle_) {
    block.lastSenderReport = *lastSRMiddle_;
    // Delay since that report in units of 1/65536 s.
    const int64_t ns = std::max<int64_t>((now - lastSRArrival_).count(), 0);
    block.delaySinceLastSenderReport = static_cast<uint32_t>((ns << 16) / kNanosPerSecond);
  }
  return block;
}

int64_t ReceptionStatistics::arrivalTicks(SteadyTime now) const {
  const int64_t ns = (now - firstArrival_).count();
  return ns / kNanosPerSecond * clockRate_ + ns % kNanosPerSecond * clockRate_ / kNanosPerSecond;
}

}  // namespace tavrin::rtc::media
