#include "rtc/media/ProcessorChain.h"

namespace tavrin::rtc::media {

void ProcessorChain::Add(std::unique_ptr<Processor> processor) { processors_.push_back(std::move(processor)); }

void ProcessorChain::BindLocalStream(const StreamInfo& stream) {
  for (auto& p : processors_) p->BindLocalStream(stream);
}

void ProcessorChain::UnbindLocalStream(uint32_t ssrc) {
  for (auto& p : processors_) p->UnbindLocalStream(ssrc);
}

void ProcessorChain::BindRemoteStream(const StreamInfo& stream, SteadyTime now) {
  for (auto& p : processors_) p->BindRemoteStream(stream, now);
  collect(now);
}

void ProcessorChain::UnbindRemoteStream(uint32_t ssrc) {
  for (auto& p : processors_) p->UnbindRemoteStream(ssrc);
}

void ProcessorChain::OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  for (auto& p : processors_) p->OnOutgoingRTP(packet, now);
  collect(now);
}

void ProcessorChain::OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now) {
  for (auto& p : processors_) p->OnIncomingRTP(packet, now);
  collect(now);
}

void ProcessorChain::OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now) {
  for (auto& p : processors_) p->OnIncomingRTCP(packets, now);
  collect(now);
}

void ProcessorChain::OnTimeout(SteadyTime now) {
  for (auto& p : processors_) {
    const auto due = p->PollTimeout();
    if (due && *due <= now) p->OnTimeout(now);
  }
  collect(now);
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
  // One named result on every path (see Processor::PollOutput).
  std::optional<ProcessorOutput> out;
  if (outputs_.empty()) return out;
  out.emplace(std::move(outputs_.front()));
  outputs_.pop_front();
  return out;
}

void ProcessorChain::collect(SteadyTime now) {
  // A stage that reacts to what it is shown may emit again: keep sweeping
  // until every stage is drained.
  bool more = true;
  while (more) {
    more = false;
    for (auto& p : processors_) {
      while (std::optional<ProcessorOutput> out = p->PollOutput()) {
        more = true;
        if (const auto* rtcp = std::get_if<SendRTCP>(&*out)) {
          // Our own bytes: they parse unless a stage wrote garbage, and then
          // there is nothing to show.
          if (auto parsed = rtcp::ParseCompound(rtcp->compound); parsed.ok()) {
            for (auto& q : processors_) q->OnOutgoingRTCP(*parsed, now);
          }
        }
        outputs_.push_back(std::move(*out));
      }
    }
  }
}

}  // namespace tavrin::rtc::media
