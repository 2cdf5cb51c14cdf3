// The processors of one peer connection in registration order, driven as
// one: every input goes to each stage in turn, outputs come out stage by
// stage, and the chain's timeout is the earliest of its stages'.
//
// Threads: the peer connection's sending thread, like its stages.
#pragma once

#include <memory>
#include <vector>

#include "rtc/media/Processor.h"

namespace tavrin::rtc::media {

class ProcessorChain {
 public:
  ProcessorChain() = default;
  ProcessorChain(const ProcessorChain&) = delete;
  ProcessorChain& operator=(const ProcessorChain&) = delete;

  void Add(std::unique_ptr<Processor> processor);
  size_t Size() const { return processors_.size(); }

  void BindLocalStream(const StreamInfo& stream);
  void UnbindLocalStream(uint32_t ssrc);
  void BindRemoteStream(const StreamInfo& stream);
  void OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now);
  void OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now);
  void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now);
  // Runs the stages whose timeout has come.
  void OnTimeout(SteadyTime now);
  std::optional<SteadyTime> PollTimeout() const;
  // The first stage's outputs first.
  std::optional<ProcessorOutput> PollOutput();

 private:
  std::vector<std::unique_ptr<Processor>> processors_;
};

}  // namespace tavrin::rtc::media
