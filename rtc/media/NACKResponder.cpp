#include "rtc/media/NACKResponder.h"

#include <algorithm>

#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {

namespace {

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n && p < NACKResponder::kMaxHistorySize) p <<= 1;
  return p;
}

}  // namespace

NACKResponder::NACKResponder(size_t historySize, WallClock wallClock)
    : historySize_(powerOfTwoAtLeast(historySize)), wallClock_(std::move(wallClock)) {}

void NACKResponder::BindLocalStream(const StreamInfo& stream) {
  // Only plain "nack": "nack pli" alone asks for picture-loss feedback, not
  // retransmissions.
  if (!stream.codec.HasFeedback("nack")) return;
  auto [it, added] = streams_.try_emplace(stream.ssrc);
  if (!added) return;
  it->second.slots.resize(historySize_);
  it->second.filled.assign(historySize_, false);
  it->second.sentAt.assign(historySize_, SteadyTime{});
  it->second.resentAt.assign(historySize_, std::nullopt);
}

void NACKResponder::UnbindLocalStream(uint32_t ssrc) { streams_.erase(ssrc); }

void NACKResponder::OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  auto it = streams_.find(packet.ssrc);
  if (it == streams_.end()) return;
  History& h = it->second;
  budget_.OnMediaSent(packet.SerializedSize(), now);
  const size_t slot = packet.sequenceNumber % historySize_;
  h.slots[slot] = packet;  // reuses the slot's payload buffer
  h.filled[slot] = true;
  h.sentAt[slot] = now;
  h.resentAt[slot].reset();
  h.newest = packet.sequenceNumber;
  h.empty = false;
}

std::optional<size_t> NACKResponder::find(const History& h, uint16_t seq) const {
  if (h.empty) return std::nullopt;
  // Within the last historySize_ packets sent, counting across the wrap.
  const uint16_t age = static_cast<uint16_t>(h.newest - seq);
  if (age >= historySize_) return std::nullopt;
  const size_t slot = seq % historySize_;
  if (!h.filled[slot] || h.slots[slot].sequenceNumber != seq) return std::nullopt;
  return slot;
}

void NACKResponder::measureRoundTrip(const rtcp::ReceptionReport& report) {
  // LSR 0: the viewer has had no SR from us yet (RFC 3550 section 6.4.1).
  if (report.lastSenderReport == 0 || !streams_.contains(report.ssrc)) return;
  const uint32_t arrival = rtcp::NTPMiddle32(rtcp::NTPFromWallTime(wallClock_()));
  const uint32_t rtt = arrival - report.lastSenderReport - report.delaySinceLastSenderReport;
  if (rtt >= 0x80000000u) return;  // "before" the SR was sent: a clock stepped
  roundTrip_ = Nanoseconds{static_cast<int64_t>((static_cast<uint64_t>(rtt) * 1'000'000'000ULL) >> 16)};
}

void NACKResponder::OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) {
  for (const auto& packet : packets) {
    if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
      for (const auto& block : rr->reports) measureRoundTrip(block);
    } else if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
      for (const auto& block : sr->reports) measureRoundTrip(block);
    }
  }
  const Nanoseconds interval = std::max(kMinResendInterval, roundTrip_.value_or(kMinResendInterval));
  for (const auto& packet : packets) {
    const auto* nack = std::get_if<rtcp::GenericNACK>(&packet);
    if (!nack) continue;
    auto it = streams_.find(nack->mediaSSRC);
    if (it == streams_.end()) continue;
    History& h = it->second;
    for (uint16_t seq : nack->LostSequenceNumbers()) {
      const std::optional<size_t> slot = find(h, seq);
      if (!slot) continue;
      std::optional<SteadyTime>& resent = h.resentAt[*slot];
      if (resent && now - *resent < interval) continue;
      if (now - h.sentAt[*slot] > kMaxPacketAge) continue;
      if (!budget_.TrySpend(h.slots[*slot].SerializedSize(), now)) continue;
      resent = now;
      emit(SendRTP{h.slots[*slot]});
    }
  }
}

}  // namespace tavrin::rtc::media
