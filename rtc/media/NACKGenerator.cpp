#include "rtc/media/NACKGenerator.h"

#include <algorithm>
#include <vector>

namespace tavrin::rtc::media {

NACKGenerator::NACKGenerator(uint32_t senderSSRC, size_t recordSize, Nanoseconds interval, RetryLimits limits)
    : senderSSRC_(senderSSRC),
      recordSize_(static_cast<int64_t>(recordSize != 0 ? recordSize : kDefaultRecordSize)),
      interval_(interval > Nanoseconds::zero() ? interval : kDefaultInterval),
      limits_(limits) {}

void NACKGenerator::BindRemoteStream(const StreamInfo& stream, SteadyTime now) {
  if (!stream.codec.HasFeedback("nack")) return;
  streams_.try_emplace(stream.ssrc);
  if (!schedule_) schedule_.emplace(now, interval_);
}

void NACKGenerator::UnbindRemoteStream(uint32_t ssrc) { streams_.erase(ssrc); }

void NACKGenerator::OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  auto it = streams_.find(packet.ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  const int64_t seq = s.unwrapper.Unwrap(packet.sequenceNumber);
  if (!s.highest) {
    s.highest = seq;
    return;
  }
  if (seq <= *s.highest) {
    s.missing.erase(seq);  // late, or the retransmission we asked for
    return;
  }
  // Everything between the newest packet and this one is missing, as far
  // back as the record reaches.
  const int64_t oldest = seq - recordSize_ + 1;
  for (int64_t m = std::max(*s.highest + 1, oldest); m < seq; ++m) s.missing.emplace(m, Missing{now, 0});
  s.highest = seq;
  s.missing.erase(s.missing.begin(), s.missing.lower_bound(oldest));
}

void NACKGenerator::OnTimeout(SteadyTime now) {
  if (!schedule_ || !schedule_->Consume(now)) return;
  std::vector<rtcp::RTCPPacket> nacks;
  for (auto& [ssrc, s] : streams_) {
    std::vector<uint16_t> lost;
    for (auto it = s.missing.begin(); it != s.missing.end();) {
      Missing& m = it->second;
      if (m.attempts >= limits_.maxAttempts || now - m.seenAt > limits_.maxAge) {
        it = s.missing.erase(it);
        continue;
      }
      ++m.attempts;
      lost.push_back(static_cast<uint16_t>(it->first));
      ++it;
    }
    if (!lost.empty()) nacks.emplace_back(rtcp::GenericNACK::FromSequenceNumbers(senderSSRC_, ssrc, lost));
  }
  if (!nacks.empty()) emit(SendRTCP{rtcp::SerializeCompound(nacks)});
}

std::optional<SteadyTime> NACKGenerator::PollTimeout() const {
  if (!schedule_ || !anyMissing()) return std::nullopt;
  return schedule_->Next();
}

bool NACKGenerator::anyMissing() const {
  for (const auto& [ssrc, s] : streams_) {
    if (!s.missing.empty()) return true;
  }
  return false;
}

}  // namespace tavrin::rtc::media
