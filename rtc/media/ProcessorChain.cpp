#include "rtc/media/ProcessorChain.h"

namespace tavrin::rtc::media {

void ProcessorChain::Add(std::unique_ptr<Processor> processor) { processors_.push_back(std::move(processor)); }

void ProcessorChain::BindLocalStream(const StreamInfo& stream) {
  for (auto& p : processors_) p->BindLocalStream(stream);
}

void ProcessorChain::UnbindLocalStream(uint32_t ssrc) {
  for (auto& p : processors_) p->UnbindLocalStream(ssrc);
}

void ProcessorChain::BindRemoteStream(const StreamInfo& stream) {
  for (auto& p : processors_) p->BindRemoteStream(stream);
}

void ProcessorChain::OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  for (auto& p : processors_) p->OnIncomingRTP(packet, now);
}

void ProcessorChain::OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  for (auto& p : processors_) p->OnOutgoingRTP(packet, now);
}

void ProcessorChain::OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) {
  for (auto& p : processors_) p->OnIncomingRTCP(packets, now);
}

void ProcessorChain::OnTimeout(SteadyTime now) {
  for (auto& p : processors_) {
    const auto due = p->PollTimeout();
    if (due && *due <= now) p->OnTimeout(now);
  }
}

std::optional<SteadyTime> ProcessorChain::PollTimeout() const {
  std::optional<SteadyTime> earliest;
  for (const auto& p : processors_) {
    const auto due = p->PollTimeout();
    if (due && (!earliest || *due < *earliest)) earliest = due;
  }
  return earliest;
}

std::optional<ProcessorOutput> ProcessorChain::PollOutput() {
  for (auto& p : processors_) {
    if (auto out = p->PollOutput()) return out;
  }
  return std::nullopt;
}

}  // namespace tavrin::rtc::media
