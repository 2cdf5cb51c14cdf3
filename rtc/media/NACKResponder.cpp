#include "rtc/media/NACKResponder.h"

namespace tavrin::rtc::media {

namespace {

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n && p < NACKResponder::kMaxHistorySize) p <<= 1;
  return p;
}

}  // namespace

NACKResponder::NACKResponder(size_t historySize) : historySize_(powerOfTwoAtLeast(historySize)) {}

void NACKResponder::BindLocalStream(const StreamInfo& stream) {
  // Only plain "nack": "nack pli" alone asks for picture-loss feedback, not
  // retransmissions.
  if (!stream.codec.HasFeedback("nack")) return;
  auto [it, added] = streams_.try_emplace(stream.ssrc);
  if (!added) return;
  it->second.slots.resize(historySize_);
  it->second.filled.assign(historySize_, false);
}

void NACKResponder::UnbindLocalStream(uint32_t ssrc) { streams_.erase(ssrc); }

void NACKResponder::OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime) {
  auto it = streams_.find(packet.ssrc);
  if (it == streams_.end()) return;
  History& h = it->second;
  const size_t slot = packet.sequenceNumber % historySize_;
  h.slots[slot] = packet;  // reuses the slot's payload buffer
  h.filled[slot] = true;
  h.newest = packet.sequenceNumber;
  h.empty = false;
}

const rtp::RTPPacket* NACKResponder::find(const History& h, uint16_t seq) const {
  if (h.empty) return nullptr;
  // Within the last historySize_ packets sent, counting across the wrap.
  const uint16_t age = static_cast<uint16_t>(h.newest - seq);
  if (age >= historySize_) return nullptr;
  const size_t slot = seq % historySize_;
  if (!h.filled[slot] || h.slots[slot].sequenceNumber != seq) return nullptr;
  return &h.slots[slot];
}

void NACKResponder::OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime) {
  for (const auto& packet : packets) {
    const auto* nack = std::get_if<rtcp::GenericNACK>(&packet);
    if (!nack) continue;
    auto it = streams_.find(nack->mediaSSRC);
    if (it == streams_.end()) continue;
    for (uint16_t seq : nack->LostSequenceNumbers()) {
      if (const rtp::RTPPacket* p = find(it->second, seq)) emit(SendRTP{*p});
    }
  }
}

}  // namespace tavrin::rtc::media
