// One peer connection's protocol state as a sans-I/O hub: operations,
// datagrams, name resolutions and time come in; datagrams to send, events
// and the next deadline go out. It reads no clock, touches no socket and
// starts no thread, so tests drive it through memory with a made-up clock.
//
// Parts, one job each: Transport (ICE, DTLS, SRTP and demultiplexing),
// Negotiation (offer and answer), MediaSender (tracks, the processor chain,
// incoming media). The hub wires them, gathers candidates once the answer
// is set and the STUN and TURN server names have resolved, and aggregates the
// connection state.
//
// Contract (STYLE.md's poll/handle): after any call, drain PollTransmit and
// PollEvent, then ask PollTimeout (a pure getter) when to call
// HandleTimeout. HandleMediaReady is the answer to the wake callback of the
// configuration, which track writers call from their own threads.
//
// Threads: one driving thread (the peer connection's socket thread); only
// State() may be read from others.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/Result.h"
#include "rtc/api/API.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/ice/ICECandidateInit.h"
#include "rtc/pc/DataChannels.h"
#include "rtc/pc/MediaSender.h"
#include "rtc/pc/Negotiation.h"
#include "rtc/pc/PeerConnectionState.h"
#include "rtc/pc/Transport.h"

namespace tavrin::rtc::pc {

// A new local candidate; nullopt once gathering has ended.
struct LocalCandidate {
  std::optional<ice::Candidate> candidate;
};
struct ConnectionStateChanged {
  PeerConnectionState state;
};
struct ICEStateChanged {
  ice::ConnectionState state;
};
// The viewer asked this sender's track for a key frame.
struct KeyframeRequest {
  std::shared_ptr<RTPSender> sender;
};
using HubEvent = std::variant<LocalCandidate, ConnectionStateChanged, ICEStateChanged, KeyframeRequest,
                              DataChannelOpened, DataChannelArrived, DataChannelMessageReceived, DataChannelClosed>;

struct HubConfig {
  // Credentials, identifiers and tie-breakers; tests pass a seeded one.
  ice::RandomSource random;
  // Our host addresses, with the socket's port, and whether IPv6 peers can
  // be reached (a dual-stack socket).
  std::vector<net::SocketAddress> hostAddresses;
  bool dualStack = true;
  // STUN and TURN server names the driver is resolving (HandleResolution answers
  // each), and when gathering stops waiting for them.
  size_t pendingResolutions = 0;
  SteadyTime resolveDeadline{};
  // The wall clock of sender reports' NTP fields.
  std::function<WallTime()> wallClock;
  // Called from track writers' threads when packets are waiting; the
  // driver answers with HandleMediaReady on its thread.
  std::function<void()> wake;
  int dropOutgoingPercent = 0;  // tests of the viewer's NACKs only
  int dropIncomingPercent = 0;  // tests of our NACKs only
};

class PeerHub {
 public:
  PeerHub(const API& api, dtls::Certificate certificate, HubConfig config);
  PeerHub(const PeerHub&) = delete;
  PeerHub& operator=(const PeerHub&) = delete;

  // Operations.
  Error SetRemoteDescription(const sdp::RTCSessionDescription& description, SteadyTime now);
  Result<sdp::RTCSessionDescription> CreateAnswer(SteadyTime now);
  Error SetLocalDescription(const sdp::RTCSessionDescription& description, SteadyTime now);
  std::optional<sdp::RTCSessionDescription> LocalDescription() const;
  Error AddICECandidate(const ice::ICECandidateInit& init, SteadyTime now);
  Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<media::LocalSampleTrack> track);
  ice::ICECandidateInit ToCandidateInit(const ice::Candidate& candidate) const;
  // Data channels: created at any time before Close; announced in-band
  // once the association is up.
  Result<sctp::ChannelID> CreateDataChannel(const std::string& label, const sctp::ChannelOptions& options);
  Error SendData(sctp::ChannelID id, const sctp::DataChannelMessage& message, SteadyTime now);
  void CloseDataChannel(sctp::ChannelID id, SteadyTime now);
  // Sends close_notify, closes ICE and the senders. Idempotent.
  void Close(SteadyTime now);
  // Only unbinds the tracks and closes the senders: for a driver whose
  // thread ended before Close could run there.
  void CloseMedia() { media_.Close(); }

  // Inputs.
  void HandleDatagram(const net::Datagram& datagram, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  // One STUN server name resolved (or not); for a TURN server, turn carries
  // its credentials and the addresses become relays to allocate on.
  void HandleResolution(const Result<std::vector<net::SocketAddress>>& addresses, SteadyTime now,
                        const std::optional<ice::TURNServer>& turn = std::nullopt);
  void HandleMediaReady(SteadyTime now);

  // Outputs.
  std::optional<ice::Transmit> PollTransmit() { return transport_.PollTransmit(); }
  std::optional<HubEvent> PollEvent();
  SteadyTime PollTimeout() const;

  // Readable from any thread.
  PeerConnectionState State() const { return published_.load(); }
  bool Closed() const { return closed_; }

  // The parts, for what drops in beside the video path (the data-channel
  // transport reads and writes DTLS application data through Transport).
  Transport& GetTransport() { return transport_; }
  const MediaSender& Media() const { return media_; }

 private:
  void maybeStartGathering(SteadyTime now);
  void pump(SteadyTime now);
  void handleICEEvent(const ice::Event& event);
  void updateState();

  const API& api_;
  const dtls::Certificate certificate_;
  HubConfig config_;
  Transport transport_;
  Negotiation negotiation_;
  MediaSender media_;
  DataChannels dataChannels_;

  std::vector<net::SocketAddress> stunServers_;
  std::vector<ice::TURNServer> turnServers_;
  size_t resolutionsLeft_;
  bool gatherRequested_ = false;
  bool gatheringStarted_ = false;
  bool gatheringDone_ = false;
  std::vector<ice::Candidate> localCandidates_;

  ice::ConnectionState iceState_ = ice::ConnectionState::New;
  dtls::DTLSState dtlsState_ = dtls::DTLSState::New;
  PeerConnectionState state_ = PeerConnectionState::New;
  std::atomic<PeerConnectionState> published_{PeerConnectionState::New};
  bool closed_ = false;
  std::deque<HubEvent> events_;
};

}  // namespace tavrin::rtc::pc
