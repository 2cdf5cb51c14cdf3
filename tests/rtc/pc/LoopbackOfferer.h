// A viewer of our own for the peer-connection tests and benchmark, built from
// the stack's pieces without a PeerConnection: an ICE agent in the
// controlling role, a DTLS server (the offer says a=setup:actpass, our
// answerer takes the client side) and an SRTP session that unprotects what
// arrives, on one loopback UDP socket with its own driver thread.
//
// Its offer asks for recvonly H.264 on payload type 102 (not the registry's
// 96) with nack and nack pli, BUNDLE and rtcp-mux. It only pairs with IPv4
// loopback candidates of the answer, so everything stays on 127.0.0.1.
//
// Threads: the driver thread runs the protocols; every public operation may
// be called from any thread. What arrives is kept under a mutex and waited
// for with WaitFor.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/dtls/DTLSTransport.h"
#include "rtc/ice/ICEAgent.h"
#include "rtc/ice/ICECandidateInit.h"
#include "rtc/net/UDPDriver.h"
#include "rtc/rtcp/CompoundPacket.h"
#include "rtc/rtp/RTPPacket.h"
#include "rtc/srtp/SRTPSession.h"

namespace tavrin::rtc::testing {

class LoopbackOfferer final : public net::UDPDriver::Handler {
 public:
  static constexpr uint8_t kPayloadType = 102;
  static constexpr uint32_t kSSRC = 0x0FFE0001;  // ours, as the sender of RTCP feedback

  struct Options {
    // A sink for the benchmark: count what arrives, unprotect nothing, keep
    // nothing.
    bool countOnly = false;
  };

  // What has arrived, and the states seen so far.
  struct Observed {
    ice::ConnectionState iceState = ice::ConnectionState::New;
    dtls::DTLSState dtlsState = dtls::DTLSState::New;
    std::vector<rtp::RTPPacket> rtp;            // unprotected, in arrival order
    std::vector<std::vector<uint8_t>> srtp;     // the protected bytes of each entry of rtp
    std::vector<std::vector<rtcp::RTCPPacket>> rtcp;  // unprotected compounds
    size_t unprotectFailures = 0;
    // The packet LoseRTPAt chose, as it arrived (protected): never unprotected.
    std::optional<std::vector<uint8_t>> lost;
    uint64_t datagrams = 0;  // SRTP and SRTCP, in countOnly mode too
    uint64_t bytes = 0;
  };

  static Result<std::unique_ptr<LoopbackOfferer>> Create();
  static Result<std::unique_ptr<LoopbackOfferer>> Create(Options options);
  ~LoopbackOfferer() override;

  std::string OfferSDP() const { return offer_; }
  // Our one host candidate in its signalling form (sdpMid "0").
  ice::ICECandidateInit Candidate() const;

  // The answer's fingerprint (the first a=fingerprint line) checks the
  // DTLS client; our DTLS server starts listening.
  Error SetAnswer(const std::string& sdp);
  // IPv4 loopback candidates are paired; others are ignored (false).
  bool AddRemoteCandidate(const ice::Candidate& candidate);

  // The index-th RTP packet to arrive (from 0) is treated as lost on the
  // way: kept in Observed::lost, not unprotected.
  void LoseRTPAt(size_t index);
  // Protects and sends one compound over the selected pair.
  Error SendRTCP(std::vector<rtcp::RTCPPacket> packets);

  // Waits until pred holds for what has been observed, or the deadline.
  bool WaitFor(const std::function<bool(const Observed&)>& pred, SteadyTime deadline);
  Observed Snapshot();

  // net::UDPDriver::Handler
  void HandleDatagram(const net::Datagram& datagram, SteadyTime now) override;
  void HandleTimeout(SteadyTime now) override;
  SteadyTime NextTimeout() override;

 private:
  LoopbackOfferer(Options options, dtls::Certificate certificate);
  // Runs fn on the driver thread and waits for it.
  Error call(std::function<Error(SteadyTime)> fn);
  void flush(SteadyTime now);
  void handleMedia(std::span<const uint8_t> bytes);
  void send(std::span<const uint8_t> bytes);

  const Options options_;
  const dtls::Certificate certificate_;
  std::unique_ptr<ice::ICEAgent> agent_;  // driver thread
  std::unique_ptr<dtls::DTLSTransport> dtls_;
  std::unique_ptr<srtp::SRTPSession> srtp_;
  std::optional<ice::SelectedPair> selected_;
  // Where the DTLS client spoke from: the server answers there even before
  // its own ICE side has selected the pair.
  std::optional<std::pair<net::SocketAddress, net::SocketAddress>> dtlsPeer_;
  std::optional<size_t> loseIndex_;
  size_t rtpSeen_ = 0;
  std::unique_ptr<net::UDPDriver> driver_;
  net::SocketAddress host_;
  std::string offer_;

  std::mutex mu_;
  std::condition_variable cv_;
  Observed observed_;
};

}  // namespace tavrin::rtc::testing
