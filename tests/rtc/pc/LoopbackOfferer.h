// A viewer of our own for the peer-connection tests and benchmark: the
// protocol side of OffererCore.h on one loopback UDP socket with its own
// driver thread. It only pairs with IPv4 loopback candidates of the answer,
// so everything stays on 127.0.0.1.
//
// Threads: the driver thread runs the protocols; every public operation may
// be called from any thread. What arrives is kept under a mutex and waited
// for with WaitFor.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/net/UDPDriver.h"
#include "tests/rtc/pc/OffererCore.h"

namespace tavrin::rtc::testing {

class LoopbackOfferer final : public net::UDPDriver::Handler {
 public:
  static constexpr uint8_t kPayloadType = OffererCore::kPayloadType;
  static constexpr uint32_t kSSRC = OffererCore::kSSRC;
  static constexpr uint8_t kTransportCCExtension = OffererCore::kTransportCCExtension;
  using Options = OffererCore::Options;
  using Observed = OffererCore::Observed;

  static Result<std::unique_ptr<LoopbackOfferer>> Create();
  static Result<std::unique_ptr<LoopbackOfferer>> Create(Options options);
  ~LoopbackOfferer() override;

  std::string OfferSDP() const { return core_->OfferSDP(); }
  ice::ICECandidateInit Candidate() const { return core_->Candidate(); }

  Error SetAnswer(const std::string& sdp);
  // IPv4 loopback candidates are paired; others are ignored (false).
  bool AddRemoteCandidate(const ice::Candidate& candidate);
  void LoseRTPAt(size_t index);
  Error SendRTCP(std::vector<rtcp::RTCPPacket> packets);
  // Data channels of the offerer's own (Options::dataChannel).
  Result<sctp::ChannelID> OpenChannel(const std::string& label);
  Error SendOnChannel(sctp::ChannelID id, std::vector<uint8_t> data, bool binary);
  void CloseChannel(sctp::ChannelID id);
  Error SendRTP(rtp::RTPPacket packet);

  // Waits until pred holds for what has been observed, or the deadline.
  bool WaitFor(const std::function<bool(const Observed&)>& pred, SteadyTime deadline);
  Observed Snapshot();

  // net::UDPDriver::Handler
  void HandleDatagram(const net::Datagram& datagram, SteadyTime now) override;
  void HandleTimeout(SteadyTime now) override;
  SteadyTime NextTimeout() override;

 private:
  LoopbackOfferer() = default;
  // Runs fn on the driver thread, under the lock, and waits for it.
  Error call(std::function<Error(SteadyTime)> fn);
  // Sends what the core produced; called under the lock.
  void flush();

  std::unique_ptr<OffererCore> core_;  // under mu_, on the driver thread
  std::unique_ptr<net::UDPDriver> driver_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tavrin::rtc::testing
