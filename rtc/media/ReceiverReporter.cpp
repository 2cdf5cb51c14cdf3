#include "rtc/media/ReceiverReporter.h"

#include <algorithm>

namespace tavrin::rtc::media {

ReceiverReporter::ReceiverReporter(uint32_t senderSSRC, std::string cname, Nanoseconds interval)
    : senderSSRC_(senderSSRC),
      cname_(std::move(cname)),
      interval_(interval > Nanoseconds::zero() ? interval : kDefaultInterval) {}

void ReceiverReporter::BindRemoteStream(const StreamInfo& stream, SteadyTime /*now*/) {
  if (find(stream.ssrc)) return;
  streams_.push_back({stream.ssrc, ReceptionStatistics(stream.codec.ClockRate)});
}

void ReceiverReporter::UnbindRemoteStream(uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const Stream& s) { return s.ssrc == ssrc; });
}

void ReceiverReporter::OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  Stream* s = find(packet.ssrc);
  if (!s) return;
  s->statistics.OnPacket(packet, now);
  if (!schedule_) schedule_.emplace(now, interval_);
}

void ReceiverReporter::OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) {
  for (const auto& packet : packets) {
    const auto* sr = std::get_if<rtcp::SenderReport>(&packet);
    if (!sr) continue;
    if (Stream* s = find(sr->ssrc)) s->statistics.OnSenderReport(*sr, now);
  }
}

void ReceiverReporter::OnTimeout(SteadyTime now) {
  if (!schedule_ || !schedule_->Consume(now)) return;
  rtcp::ReceiverReport rr{senderSSRC_, {}};
  for (Stream& s : streams_) {
    if (rr.reports.size() == kMaxBlocks) break;
    if (s.statistics.HasPackets()) rr.reports.push_back(s.statistics.MakeReport(s.ssrc, now));
  }
  if (rr.reports.empty()) return;
  const rtcp::RTCPPacket compound[] = {std::move(rr), rtcp::SourceDescription::CNAME(senderSSRC_, cname_)};
  emit(SendRTCP{rtcp::SerializeCompound(compound)});
}

std::optional<SteadyTime> ReceiverReporter::PollTimeout() const {
  if (!schedule_ || streams_.empty()) return std::nullopt;
  return schedule_->Next();
}

ReceiverReporter::Stream* ReceiverReporter::find(uint32_t ssrc) {
  auto it = std::find_if(streams_.begin(), streams_.end(), [ssrc](const Stream& s) { return s.ssrc == ssrc; });
  return it == streams_.end() ? nullptr : &*it;
}

}  // namespace tavrin::rtc::media
