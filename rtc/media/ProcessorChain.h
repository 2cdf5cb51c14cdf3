// The processors of one peer connection in registration order, driven as
// one: every input goes to each stage in turn, outputs come out stage by
// stage, and the chain's timeout is the earliest of its stages'.
//
// The chain collects each stage's outputs right after the call that made
// them, and shows every RTCP compound a stage sends to all stages
// (Processor::OnOutgoingRTCP) at that moment, so a statistics stage sees the
// NACKs and PLIs its neighbours send with the time they were sent.
//
// Threads: the peer connection's sending thread, like its stages.
#pragma once

#include <deque>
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
  void BindRemoteStream(const StreamInfo& stream, SteadyTime now);
  void UnbindRemoteStream(uint32_t ssrc);
  void OnOutgoingRTP(const rtp::RTPPacket& packet, SteadyTime now);
  void OnIncomingRTP(const rtp::RTPPacket& packet, SteadyTime now);
  void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime now);
  // Runs the stages whose timeout has come.
  void OnTimeout(SteadyTime now);
  std::optional<SteadyTime> PollTimeout() const;
  // Outputs in the order they were made; within one call, the first stage's
  // first.
  std::optional<ProcessorOutput> PollOutput();

 private:
  // Moves the stages' outputs into outputs_, showing RTCP to every stage.
  void collect(SteadyTime now);

  std::vector<std::unique_ptr<Processor>> processors_;
  std::deque<ProcessorOutput> outputs_;
};

}  // namespace tavrin::rtc::media
