// The state of one peer connection, owned by its socket thread: the ICE
// agent, DTLS, SRTP and the processor chain, plus the negotiated
// descriptions. PeerConnection's operations reach it as tasks posted to that
// thread (Call), so nothing here needs a lock except the handler slots and
// the published connection state, which other threads read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "common/Mailbox.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/dtls/DTLSTransport.h"
#include "rtc/ice/ICEAgent.h"
#include "rtc/media/ProcessorChain.h"
#include "rtc/net/Resolver.h"
#include "rtc/net/UDPDriver.h"
#include "rtc/pc/EventQueue.h"
#include "rtc/pc/PeerConnection.h"
#include "rtc/sdp/Answer.h"
#include "rtc/srtp/SRTPSession.h"

namespace tavrin::rtc::pc {

class PeerCore final : public net::UDPDriver::Handler {
 public:
  PeerCore(const API& api, PeerConnectionOptions options, dtls::Certificate certificate, EventQueue& events);
  ~PeerCore() override;

  // Wires the socket and starts the socket thread; resolves STUN servers.
  Error Start(std::unique_ptr<net::UDPSocket> socket, const Configuration& config);
  // Runs fn on the socket thread and returns its result. Fails once closed.
  template <class T>
  Result<T> Call(std::function<Result<T>(SteadyTime)> fn);
  Error CallVoid(std::function<Error(SteadyTime)> fn);
  // Stops the socket thread after a last task that closes the transport.
  void Shutdown();

  // Operations, on the socket thread.
  Error SetRemoteDescription(const sdp::RTCSessionDescription& description, SteadyTime now);
  Result<sdp::RTCSessionDescription> CreateAnswer();
  Error SetLocalDescription(const sdp::RTCSessionDescription& description, SteadyTime now);
  std::optional<sdp::RTCSessionDescription> LocalDescription() const;
  Error AddICECandidate(const ice::ICECandidateInit& init, SteadyTime now);
  Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<media::LocalSampleTrack> track);
  ice::ICECandidateInit ToCandidateInit(const ice::Candidate& candidate) const;
  void CloseTransport(SteadyTime now);

  PeerConnectionState State() const { return published_.load(); }

  // The application's handlers, shared with the queued events
  // (std::shared_ptr), which may run after the core is gone when the
  // application closes the peer connection from inside a handler.
  struct Handlers {
    std::mutex mu;
    std::function<void(std::optional<ice::Candidate>)> onICECandidate;
    std::function<void(PeerConnectionState)> onConnectionState;
    std::function<void(ice::ConnectionState)> onICEState;
    OneShot gatheringComplete;
  };
  const std::shared_ptr<Handlers>& handlers() const { return handlers_; }

  // net::UDPDriver::Handler
  void HandleDatagram(const net::Datagram& datagram, SteadyTime now) override;
  void HandleTimeout(SteadyTime now) override;
  SteadyTime NextTimeout() override;

 private:
  struct PendingResolution {
    std::shared_ptr<Mailbox<net::Resolution>> box;
    std::optional<net::Resolution> result;
  };

  void maybeStartGathering(SteadyTime now);
  void startDTLS(SteadyTime now);
  void pumpICE(SteadyTime now);
  void pumpDTLS(SteadyTime now);
  void pumpChain(SteadyTime now);
  void handleICEEvent(const ice::Event& event, SteadyTime now);
  void handleRTCP(std::span<const uint8_t> bytes, SteadyTime now);
  void sendMedia(SteadyTime now);
  void sendRTP(const rtp::RTPPacket& packet);
  void sendProtected(std::vector<uint8_t> bytes);
  void bindTracks();
  void updateState();
  void emitICEState(ice::ConnectionState state);

  const API& api_;
  const PeerConnectionOptions options_;
  const dtls::Certificate certificate_;
  EventQueue& events_;
  ice::RandomSource random_;
  std::minstd_rand dropRNG_;

  std::unique_ptr<net::UDPDriver> driver_;
  std::unique_ptr<ice::ICEAgent> agent_;
  std::vector<PendingResolution> resolutions_;
  SteadyTime resolveDeadline_{};
  bool gatherRequested_ = false;
  bool gatheringStarted_ = false;
  bool gatheringDone_ = false;
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
  std::vector<ice::Candidate> localCandidates_;

  std::optional<sdp::SessionDescription> remote_;
  std::optional<sdp::Answer> answer_;
  std::optional<std::string> answerText_;
  bool localSet_ = false;

  std::unique_ptr<dtls::DTLSTransport> dtls_;
  bool dtlsStarted_ = false;
  std::unique_ptr<srtp::SRTPSession> srtp_;
  std::optional<ice::SelectedPair> selected_;
  media::ProcessorChain chain_;

  struct Sender {
    std::shared_ptr<RTPSender> sender;
    bool bound = false;
  };
  std::vector<Sender> senders_;

  ice::ConnectionState iceState_ = ice::ConnectionState::New;
  dtls::DTLSState dtlsState_ = dtls::DTLSState::New;
  PeerConnectionState state_ = PeerConnectionState::New;
  std::atomic<PeerConnectionState> published_{PeerConnectionState::New};
  bool closed_ = false;
  std::atomic<bool> stopped_{false};
  std::string cname_;
};

template <class T>
Result<T> PeerCore::Call(std::function<Result<T>(SteadyTime)> fn) {
  if (stopped_.load()) return Error::New("peer connection is closed");
  auto box = Mailbox<Result<T>>::Make();
  // A task dropped unrun (the driver stopped after the check above) still
  // answers: the guard's destructor fills the slot if the task did not.
  struct ClosedGuard {
    std::shared_ptr<Mailbox<Result<T>>> box;
    ~ClosedGuard() {
      if (box) box->Put(Error::New("peer connection is closed"));
    }
  };
  auto guard = std::make_shared<ClosedGuard>();
  guard->box = box;
  driver_->Post([box, guard, fn = std::move(fn)](SteadyTime now) { box->Put(fn(now)); });
  guard.reset();
  // The socket thread never blocks, so this wait is short; the bound only
  // guards against a driver that stopped under us.
  std::optional<Result<T>> out = box->TakeUntil(SteadyClock::now() + std::chrono::seconds(30));
  if (!out) return Error::New("peer connection is closed");
  return std::move(*out);
}

}  // namespace tavrin::rtc::pc
