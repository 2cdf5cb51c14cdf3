#include "rtc/media/TWCCFeedbackGenerator.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace tavrin::rtc::media {

namespace {

using rtcp::TransportLayerCC;
using rtcp::TWCCPacketStatus;

constexpr int64_t kTicksPerReference = TransportLayerCC::kReferenceTimeMicros / TransportLayerCC::kDeltaTickMicros;

int64_t micros(Nanoseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// The 24-bit signed reference-time field wraps (about every 12 days).
int32_t referenceField(int64_t reference) {
  const int32_t low = static_cast<int32_t>(reference & 0xFFFFFF);
  return low >= 0x800000 ? low - 0x1000000 : low;
}

}  // namespace

TWCCFeedbackGenerator::TWCCFeedbackGenerator(uint32_t senderSSRC, Nanoseconds interval)
    : senderSSRC_(senderSSRC), interval_(interval > Nanoseconds::zero() ? interval : kDefaultInterval) {}

void TWCCFeedbackGenerator::BindRemoteStream(const StreamInfo& stream, SteadyTime /*now*/) {
  if (stream.transportCCExtensionID != 0) extensionIDs_[stream.ssrc] = stream.transportCCExtensionID;
}

void TWCCFeedbackGenerator::UnbindRemoteStream(uint32_t ssrc) { extensionIDs_.erase(ssrc); }

void TWCCFeedbackGenerator::OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  const auto id = extensionIDs_.find(packet.ssrc);
  if (id == extensionIDs_.end()) return;
  const rtp::RTPHeaderExtension* ext = packet.FindExtension(id->second);
  if (!ext || ext->data.size() < 2) return;
  const int64_t seq = unwrapper_.Unwrap(rtp::ReadU16(ext->data.data()));
  if (!schedule_) {
    schedule_.emplace(now, interval_);
    epoch_ = now;
  }
  if (nextUnreported_ && seq < *nextUnreported_) return;  // already reported lost
  arrivals_.try_emplace(seq, now);  // a duplicate keeps its first arrival
  mediaSSRC_ = packet.ssrc;
}

void TWCCFeedbackGenerator::OnTimeout(SteadyTime now) {
  if (schedule_ && schedule_->Consume(now) && !arrivals_.empty()) report();
}

std::optional<SteadyTime> TWCCFeedbackGenerator::PollTimeout() const {
  if (!schedule_ || arrivals_.empty()) return std::nullopt;
  return schedule_->Next();
}

void TWCCFeedbackGenerator::report() {
  const int64_t last = arrivals_.rbegin()->first;
  // Losses before the first arrival are reported back to the previous
  // report, but not beyond one report's worth (a jump in the numbering is
  // not a burst of losses).
  int64_t seq = arrivals_.begin()->first;
  if (nextUnreported_) seq = std::max(*nextUnreported_, seq - static_cast<int64_t>(kMaxStatusesPerFeedback) + 1);

  auto next = arrivals_.begin();
  while (seq <= last) {
    const int64_t base = seq;
    // The first received packet of this report fixes its reference time.
    const int64_t reference = micros(next->second - epoch_) / TransportLayerCC::kReferenceTimeMicros;
    int64_t previousTicks = reference * kTicksPerReference;
    std::vector<TWCCPacketStatus> statuses;
    while (seq <= last && statuses.size() < kMaxStatusesPerFeedback) {
      if (next->first != seq) {
        // More losses in a row than one report holds: a jump in the
        // numbering, which the viewer chooses. The next report starts at the
        // next arrival, so the reports stay bounded by what arrived.
        if (next->first - seq >= static_cast<int64_t>(kMaxStatusesPerFeedback)) {
          seq = next->first;
          break;
        }
        statuses.push_back({false, 0});
        ++seq;
        continue;
      }
      const int64_t ticks = micros(next->second - epoch_) / TransportLayerCC::kDeltaTickMicros;
      const int64_t delta = ticks - previousTicks;
      if (delta < std::numeric_limits<int16_t>::min() || delta > std::numeric_limits<int16_t>::max()) break;
      statuses.push_back({true, static_cast<int32_t>(delta)});
      previousTicks = ticks;
      ++next;
      ++seq;
    }
    if (statuses.empty()) continue;
    const TransportLayerCC cc = TransportLayerCC::Build(senderSSRC_, mediaSSRC_, static_cast<uint16_t>(base),
                                                        referenceField(reference), feedbackCount_++, statuses);
    const rtcp::RTCPPacket packet[] = {cc};
    emit(SendRTCP{rtcp::SerializeCompound(packet)});
  }
  nextUnreported_ = last + 1;
  arrivals_.clear();
}

}  // namespace tavrin::rtc::media
