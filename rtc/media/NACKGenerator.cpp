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
    arrived(s.missing, seq);  // late, or the retransmission we asked for
    return;
  }
  // Everything between the newest packet and this one is missing, as far
  // back as the record reaches.
  const int64_t oldest = seq - recordSize_ + 1;
  const int64_t first = std::max(*s.highest + 1, oldest);
  if (first < seq) s.missing.emplace_hint(s.missing.end(), first, Gap{seq, now, 0});
  s.highest = seq;
  forgetBefore(s.missing, oldest);
}

void NACKGenerator::arrived(Gaps& missing, int64_t seq) {
  auto it = missing.upper_bound(seq);
  if (it == missing.begin()) return;
  --it;
  const int64_t first = it->first;
  const Gap gap = it->second;
  if (seq >= gap.end) return;
  missing.erase(it);
  // What is left on either side keeps the gap's age and attempts.
  if (first < seq) missing.emplace(first, Gap{seq, gap.seenAt, gap.attempts});
  if (seq + 1 < gap.end) missing.emplace(seq + 1, gap);
}

void NACKGenerator::forgetBefore(Gaps& missing, int64_t oldest) {
  while (!missing.empty() && missing.begin()->first < oldest) {
    const Gap gap = missing.begin()->second;
    missing.erase(missing.begin());
    if (gap.end > oldest) {
      missing.emplace(oldest, gap);
      return;
    }
  }
}

void NACKGenerator::OnTimeout(SteadyTime now) {
  if (!schedule_ || !schedule_->Consume(now)) return;
  std::vector<rtcp::RTCPPacket> nacks;
  for (auto& [ssrc, s] : streams_) {
    std::vector<uint16_t> lost;
    for (auto it = s.missing.begin(); it != s.missing.end();) {
      Gap& gap = it->second;
      if (gap.attempts >= limits_.maxAttempts || now - gap.seenAt > limits_.maxAge) {
        it = s.missing.erase(it);
        continue;
      }
      ++gap.attempts;
      for (int64_t seq = it->first; seq < gap.end; ++seq) lost.push_back(static_cast<uint16_t>(seq));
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
