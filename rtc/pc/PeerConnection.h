// RTCPeerConnection, answerer side: one BUNDLE transport (ICE over one UDP
// socket, DTLS-SRTP), local sample tracks sent over it, the operations and
// events of the W3C API that our callers use.
//
// Threads: every protocol state machine lives in a sans-I/O hub
// (pc::PeerHub) driven by the peer connection's socket thread
// (pc::HubDriver). Operations may be called from any thread; they run as
// tasks on the socket thread, with their own copies of the arguments, and
// wait for their result. Event
// handlers run, in order, on the peer connection's event thread, never
// while an operation is in progress on the caller's side, so a handler may
// call any operation, Close included.
//
// Ownership: the application owns the peer connection; tracks and senders
// are shared with it. The API instance must outlive the peer connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Result.h"
#include "common/Signal.h"
#include "rtc/api/API.h"
#include "rtc/api/Configuration.h"
#include "rtc/ice/Candidate.h"
#include "rtc/ice/ICECandidateInit.h"
#include "rtc/ice/ICETypes.h"
#include "rtc/ice/Random.h"
#include "rtc/media/LocalSampleTrack.h"
#include "rtc/media/StatisticsCollector.h"
#include "rtc/pc/PeerConnectionState.h"
#include "rtc/pc/RTPSender.h"
#include "rtc/sctp/DataChannel.h"
#include "rtc/sdp/RTCSessionDescription.h"

namespace tavrin::rtc {

struct PeerConnectionOptions {
  // Credentials, identifiers and SSRC-independent randomness; OpenSSL's
  // generator when empty. Tests pass a seeded one.
  ice::RandomSource random;
  // Drops this share of outgoing SRTP packets after protection, to exercise
  // the viewer's NACKs. Tests only; 0 in production.
  int dropOutgoingPercent = 0;
  // Drops this share of incoming SRTP packets before they are unprotected,
  // to exercise our NACKs. Tests only; 0 in production.
  int dropIncomingPercent = 0;
};

namespace pc {
class HubDriver;
class EventQueue;
}  // namespace pc

class PeerConnection {
 public:
  // Fails for an invalid configuration (an unparsable ICE server URL, a TURN
  // server without credentials) or when the socket, the certificate or a
  // thread (out of descriptors or threads) cannot be made.
  static Result<std::unique_ptr<PeerConnection>> Create(const API& api, const Configuration& config,
                                                        PeerConnectionOptions options = {});
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The viewer's offer. An answer, a second offer while one is pending, or
  // an offer we cannot use (no ICE credentials, no fingerprint, Plan B)
  // fails.
  Error SetRemoteDescription(const sdp::RTCSessionDescription& description);
  Result<sdp::RTCSessionDescription> CreateAnswer();
  // Must be the answer CreateAnswer returned. Starts gathering and the
  // transport.
  Error SetLocalDescription(const sdp::RTCSessionDescription& description);
  // The local description with the candidates gathered so far.
  std::optional<sdp::RTCSessionDescription> LocalDescription();
  // Fired once gathering has ended.
  const OneShot& GatheringComplete() const;
  Error AddICECandidate(const ice::ICECandidateInit& candidate);
  // Before the remote description: the track is sent on the first video
  // section that can receive it.
  Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<media::LocalSampleTrack> track);
  // A data channel of ours (RTCDataChannelInit: ordered, protocol; reliable
  // and negotiated in-band). Created at any time before Close, typically
  // before the remote description; it opens once the SCTP association is
  // up, if the offer has a data-channel section.
  Result<std::shared_ptr<sctp::DataChannel>> CreateDataChannel(const std::string& label,
                                                              sctp::ChannelOptions options = {});
  // A local candidate in its signalling form (sdpMid and sdpMLineIndex of
  // the transport section, our user fragment).
  ice::ICECandidateInit ToCandidateInit(const ice::Candidate& candidate);
  // What the processor chain has counted so far, both directions (packets,
  // bytes, losses, jitter, the round-trip time from the viewer's reports,
  // NACKs and PLIs). Empty before the answer is set; fails once closed.
  Result<media::StreamStatistics> GetStats();
  // Idempotent, and safe from several threads at once (handlers
  // included): each call returns once the socket thread has ended. Events
  // already queued are still delivered.
  Error Close();

  // A new local candidate; nullopt once gathering has ended.
  void OnICECandidate(std::function<void(std::optional<ice::Candidate>)> handler);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler);
  void OnICEConnectionStateChange(std::function<void(ice::ConnectionState)> handler);
  // A channel the viewer opened; it is open once the handler returns.
  void OnDataChannel(std::function<void(std::shared_ptr<sctp::DataChannel>)> handler);

  PeerConnectionState ConnectionState() const;

 private:
  PeerConnection(std::unique_ptr<pc::EventQueue> events, std::unique_ptr<pc::HubDriver> driver);
  std::unique_ptr<pc::EventQueue> events_;
  std::unique_ptr<pc::HubDriver> driver_;
  // Close calls in progress; the destructor waits for them to return.
  std::mutex closeMu_;
  std::condition_variable closeCV_;
  int closing_ = 0;
};

}  // namespace tavrin::rtc
