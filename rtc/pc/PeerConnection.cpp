#include "rtc/pc/PeerConnection.h"

#include "rtc/dtls/Certificate.h"
#include "rtc/net/UDPSocket.h"
#include "rtc/pc/EventQueue.h"
#include "rtc/pc/PeerCore.h"

namespace tavrin::rtc {

std::string_view PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "new";
}

Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(const API& api, const Configuration& config,
                                                                PeerConnectionOptions options) {
  if (Error err = ValidateConfiguration(config)) return err;
  Result<dtls::Certificate> certificate = dtls::Certificate::Generate();
  if (!certificate) return Error::Wrap("failed to generate a certificate: ", certificate.error());
  Result<std::unique_ptr<net::UDPSocket>> socket = net::UDPSocket::Open(0);
  if (!socket) return Error::Wrap("failed to open a UDP socket: ", socket.error());

  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->events_ = std::make_unique<pc::EventQueue>();
  pc->core_ = std::make_unique<pc::PeerCore>(api, std::move(options), std::move(certificate.value()), *pc->events_);
  if (Error err = pc->core_->Start(std::move(socket.value()), config)) return err;
  return pc;
}

PeerConnection::~PeerConnection() {
  Close();
  core_.reset();
}

Error PeerConnection::SetRemoteDescription(const sdp::RTCSessionDescription& description) {
  return core_->CallVoid([this, &description](SteadyTime now) { return core_->SetRemoteDescription(description, now); });
}

Result<sdp::RTCSessionDescription> PeerConnection::CreateAnswer() {
  return core_->Call<sdp::RTCSessionDescription>([this](SteadyTime) { return core_->CreateAnswer(); });
}

Error PeerConnection::SetLocalDescription(const sdp::RTCSessionDescription& description) {
  return core_->CallVoid([this, &description](SteadyTime now) { return core_->SetLocalDescription(description, now); });
}

std::optional<sdp::RTCSessionDescription> PeerConnection::LocalDescription() {
  using Opt = std::optional<sdp::RTCSessionDescription>;
  Result<Opt> r = core_->Call<Opt>([this](SteadyTime) -> Result<Opt> { return core_->LocalDescription(); });
  return r ? *r : std::nullopt;
}

const OneShot& PeerConnection::GatheringComplete() const { return core_->handlers()->gatheringComplete; }

Error PeerConnection::AddICECandidate(const ice::ICECandidateInit& candidate) {
  return core_->CallVoid([this, &candidate](SteadyTime now) { return core_->AddICECandidate(candidate, now); });
}

Result<std::shared_ptr<RTPSender>> PeerConnection::AddTrack(std::shared_ptr<media::LocalSampleTrack> track) {
  return core_->Call<std::shared_ptr<RTPSender>>([this, &track](SteadyTime) { return core_->AddTrack(track); });
}

ice::ICECandidateInit PeerConnection::ToCandidateInit(const ice::Candidate& candidate) {
  Result<ice::ICECandidateInit> r = core_->Call<ice::ICECandidateInit>(
      [this, &candidate](SteadyTime) -> Result<ice::ICECandidateInit> { return core_->ToCandidateInit(candidate); });
  return r ? *r : ice::ToCandidateInit(candidate, std::nullopt, std::nullopt, std::nullopt);
}

Error PeerConnection::Close() {
  core_->Shutdown();
  events_->Stop();
  return {};
}

void PeerConnection::OnICECandidate(std::function<void(std::optional<ice::Candidate>)> handler) {
  auto& h = *core_->handlers();
  std::lock_guard lock(h.mu);
  h.onICECandidate = std::move(handler);
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  auto& h = *core_->handlers();
  std::lock_guard lock(h.mu);
  h.onConnectionState = std::move(handler);
}

void PeerConnection::OnICEConnectionStateChange(std::function<void(ice::ConnectionState)> handler) {
  auto& h = *core_->handlers();
  std::lock_guard lock(h.mu);
  h.onICEState = std::move(handler);
}

PeerConnectionState PeerConnection::ConnectionState() const { return core_->State(); }

}  // namespace tavrin::rtc
