#include "rtc/media/PeriodicPLIGenerator.h"

#include <algorithm>

namespace tavrin::rtc::media {

PeriodicPLIGenerator::PeriodicPLIGenerator(uint32_t senderSSRC, Nanoseconds interval)
    : senderSSRC_(senderSSRC), interval_(interval > Nanoseconds::zero() ? interval : kDefaultInterval) {}

void PeriodicPLIGenerator::BindRemoteStream(const StreamInfo& stream, SteadyTime now) {
  if (stream.codec.Kind() != "video" || !stream.codec.HasFeedback("nack", "pli")) return;
  if (std::find(streams_.begin(), streams_.end(), stream.ssrc) != streams_.end()) return;
  // The first stream (again) starts the schedule: a tick left over from
  // before an idle spell would follow the bind's PLI at once.
  if (streams_.empty()) schedule_.emplace(now, interval_);
  streams_.push_back(stream.ssrc);
  sendPLIs({stream.ssrc});
}

void PeriodicPLIGenerator::UnbindRemoteStream(uint32_t ssrc) { std::erase(streams_, ssrc); }

void PeriodicPLIGenerator::OnTimeout(SteadyTime now) {
  if (!streams_.empty() && schedule_->Consume(now)) sendPLIs(streams_);
}

std::optional<SteadyTime> PeriodicPLIGenerator::PollTimeout() const {
  if (!schedule_ || streams_.empty()) return std::nullopt;
  return schedule_->Next();
}

void PeriodicPLIGenerator::sendPLIs(const std::vector<uint32_t>& ssrcs) {
  std::vector<rtcp::RTCPPacket> plis;
  plis.reserve(ssrcs.size());
  for (uint32_t ssrc : ssrcs) plis.emplace_back(rtcp::PictureLossIndication{senderSSRC_, ssrc});
  emit(SendRTCP{rtcp::SerializeCompound(plis)});
}

}  // namespace tavrin::rtc::media
