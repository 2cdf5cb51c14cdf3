// The protocol side of a viewer of our own, built from the stack's pieces
// without a PeerConnection and without I/O: an ICE agent in the controlling
// role, DTLS (the server for a=setup:actpass, the client for
// a=setup:active) and an SRTP session that unprotects what arrives.
// LoopbackOfferer drives it over a loopback socket; HubHarness drives it
// against a PeerHub through memory.
//
// Its offer asks for recvonly H.264 on payload type 102 (not the registry's
// 96) with nack and nack pli, BUNDLE and rtcp-mux; with Options::dataChannel
// also a data-channel section, whose SCTP association it runs over its DTLS
// (stream ids by its DTLS role). With sendVideo the video section is
// sendrecv and adds transport-cc feedback and the transport-wide sequence
// number extension (id kTransportCCExtension), for a viewer that sends a
// video stream of its own (SendRTP).
//
// Threads: one driving thread; nothing locks.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/dtls/DTLSTransport.h"
#include "rtc/ice/ICEAgent.h"
#include "rtc/ice/ICECandidateInit.h"
#include "rtc/net/UDPSocket.h"
#include "rtc/rtcp/CompoundPacket.h"
#include "rtc/rtp/RTPPacket.h"
#include "rtc/sctp/SCTPTransport.h"
#include "rtc/srtp/SRTPSession.h"

namespace tavrin::rtc::testing {

class OffererCore {
 public:
  static constexpr uint8_t kPayloadType = 102;
  static constexpr uint32_t kSSRC = 0x0FFE0001;  // ours, as the sender of RTCP feedback and video
  static constexpr uint8_t kTransportCCExtension = 3;

  struct Options {
    // A sink for the benchmark: count what arrives, unprotect nothing, keep
    // nothing.
    bool countOnly = false;
    // Offer a=setup:active (we are the DTLS client) instead of actpass.
    bool setupActive = false;
    // Offer a=sendrecv with transport-wide feedback (see above).
    bool sendVideo = false;
    ice::RandomSource random;  // the agent's; OpenSSL's when empty
    // Offer a data-channel section (a=sctp-port:5000,
    // a=max-message-size:262144) and run SCTP once DTLS is up.
    bool dataChannel = false;
    // Offer the playout-delay extension on the video section under this id.
    std::optional<uint8_t> playoutDelayExtension;
  };

  // What has arrived, and the states seen so far.
  struct Observed {
    ice::ConnectionState iceState = ice::ConnectionState::New;
    dtls::DTLSState dtlsState = dtls::DTLSState::New;
    std::vector<rtp::RTPPacket> rtp;                  // unprotected, in arrival order
    std::vector<std::vector<uint8_t>> srtp;           // the protected bytes of each entry of rtp
    std::vector<std::vector<rtcp::RTCPPacket>> rtcp;  // unprotected compounds
    size_t unprotectFailures = 0;
    // The packet LoseRTPAt chose, as it arrived (protected): never unprotected.
    std::optional<std::vector<uint8_t>> lost;
    uint64_t datagrams = 0;  // SRTP and SRTCP, in countOnly mode too
    uint64_t bytes = 0;
    // Data channels (Options::dataChannel).
    bool sctpConnected = false;
    std::vector<sctp::RemoteChannelEvent> remoteChannels;  // the answerer opened them
    std::vector<sctp::ChannelID> openedChannels;          // ours, once announced
    std::vector<sctp::ChannelMessageEvent> messages;
    std::vector<sctp::ChannelID> closedChannels;
  };

  // host: the one address we gather and send from.
  OffererCore(Options options, dtls::Certificate certificate, net::SocketAddress host);
  OffererCore(const OffererCore&) = delete;
  OffererCore& operator=(const OffererCore&) = delete;

  const std::string& OfferSDP() const { return offer_; }
  // Our one host candidate in its signalling form (sdpMid "0").
  ice::ICECandidateInit Candidate() const;

  void StartGathering(SteadyTime now);
  // The answer's fingerprint (the first a=fingerprint line) checks the DTLS
  // peer; DTLS starts (as server at once, as client once ICE has a pair).
  Error SetAnswer(const std::string& sdp, SteadyTime now);
  void AddRemoteCandidate(const ice::Candidate& candidate, SteadyTime now);
  // The index-th RTP packet to arrive (from 0) is treated as lost on the
  // way: kept in Observed::lost, not unprotected.
  void LoseRTPAt(size_t index) { loseIndex_ = index; }
  // Protects and sends one compound over the selected pair.
  Error SendRTCP(std::vector<rtcp::RTCPPacket> packets, SteadyTime now);
  // Sends a plain RTP packet, protected, as a viewer that also sends media.
  Error SendRTP(const rtp::RTPPacket& packet);
  // Ends our side of DTLS: close_notify goes out.
  void CloseDTLS(SteadyTime now);

  // Data channels of the offerer's own (Options::dataChannel).
  Result<sctp::ChannelID> OpenChannel(const std::string& label, SteadyTime now);
  Error SendOnChannel(sctp::ChannelID id, const std::vector<uint8_t>& data, bool binary, SteadyTime now);
  void CloseChannel(sctp::ChannelID id, SteadyTime now);
  // The stream a channel of ours or of the answerer's runs on.
  std::optional<uint16_t> StreamIDOf(sctp::ChannelID id) const;

  void HandleDatagram(const net::Datagram& datagram, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  SteadyTime PollTimeout() const;
  std::optional<ice::Transmit> PollTransmit();

  const Observed& observed() const { return observed_; }
  const net::SocketAddress& Host() const { return host_; }

 private:
  void flush(SteadyTime now);
  void handleMedia(std::span<const uint8_t> bytes);
  void send(std::vector<uint8_t> bytes);
  void startDTLS(SteadyTime now);
  void flushSCTP(SteadyTime now);

  const Options options_;
  const dtls::Certificate certificate_;
  const net::SocketAddress host_;
  std::unique_ptr<ice::ICEAgent> agent_;
  std::unique_ptr<dtls::DTLSTransport> dtls_;
  bool dtlsStarted_ = false;
  std::unique_ptr<srtp::SRTPSession> srtp_;
  std::unique_ptr<sctp::SCTPTransport> sctp_;  // with Options::dataChannel
  std::optional<ice::SelectedPair> selected_;
  // Where the DTLS client spoke from: the server answers there even before
  // its own ICE side has selected the pair.
  std::optional<std::pair<net::SocketAddress, net::SocketAddress>> dtlsPeer_;
  std::optional<size_t> loseIndex_;
  size_t rtpSeen_ = 0;
  std::string offer_;
  std::deque<ice::Transmit> transmits_;
  Observed observed_;
};

}  // namespace tavrin::rtc::testing
