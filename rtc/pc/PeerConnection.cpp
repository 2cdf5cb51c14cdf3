#include "rtc/pc/PeerConnection.h"

#include "rtc/dtls/Certificate.h"
#include "rtc/net/UDPSocket.h"
#include "rtc/pc/EventQueue.h"
#include "rtc/pc/HubDriver.h"
#include "rtc/sctp/Association.h"
#include "rtc/srtp/SRTPSession.h"

namespace tavrin::rtc {

Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(const API& api, const Configuration& config,
                                                                PeerConnectionOptions options) {
  if (Error err = ValidateConfiguration(config)) return err;
  // The libraries' one-time set-up (tens of milliseconds for libsrtp2) is
  // done by the first peer connection of the process (the helper's start-up
  // self-test), not between a session's DTLS handshake and its first
  // picture. A failure here shows again, and is reported, where the library
  // is used.
  (void)srtp::InitializeLibrary();
  sctp::Association::InitializeLibrary();
  Result<dtls::Certificate> certificate = dtls::Certificate::Generate();
  if (!certificate) return Error::Wrap("failed to generate a certificate: ", certificate.error());
  Result<std::unique_ptr<net::UDPSocket>> socket = net::UDPSocket::Open(0);
  if (!socket) return Error::Wrap("failed to open a UDP socket: ", socket.error());

  Result<std::unique_ptr<pc::EventQueue>> events = pc::EventQueue::Start();
  if (!events) return events.error();
  pc::HubDriver::Options driverOptions;
  driverOptions.random = std::move(options.random);
  driverOptions.dropOutgoingPercent = options.dropOutgoingPercent;
  driverOptions.dropIncomingPercent = options.dropIncomingPercent;
  Result<std::unique_ptr<pc::HubDriver>> driver = pc::HubDriver::Start(
      api, config, std::move(certificate.value()), std::move(socket.value()), std::move(driverOptions), **events);
  if (!driver) return driver.error();
  // Made only now: a peer connection always has both, so its Close and
  // destructor need no case for a half-built one.
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(events.value()), std::move(driver.value())));
}

PeerConnection::PeerConnection(std::unique_ptr<pc::EventQueue> events, std::unique_ptr<pc::HubDriver> driver)
    : events_(std::move(events)), driver_(std::move(driver)) {}

PeerConnection::~PeerConnection() {
  Close();
  // Another thread's Close may still be finishing (stopping the event
  // queue): the members it uses must outlive it.
  std::unique_lock lock(closeMu_);
  closeCV_.wait(lock, [this] { return closing_ == 0; });
  lock.unlock();
  driver_.reset();
}

Error PeerConnection::SetRemoteDescription(const sdp::RTCSessionDescription& description) {
  return driver_->SetRemoteDescription(description);
}

Result<sdp::RTCSessionDescription> PeerConnection::CreateAnswer() { return driver_->CreateAnswer(); }

Error PeerConnection::SetLocalDescription(const sdp::RTCSessionDescription& description) {
  return driver_->SetLocalDescription(description);
}

std::optional<sdp::RTCSessionDescription> PeerConnection::LocalDescription() { return driver_->LocalDescription(); }

const OneShot& PeerConnection::GatheringComplete() const { return driver_->handlers()->gatheringComplete; }

Error PeerConnection::AddICECandidate(const ice::ICECandidateInit& candidate) {
  return driver_->AddICECandidate(candidate);
}

Result<std::shared_ptr<RTPSender>> PeerConnection::AddTrack(std::shared_ptr<media::LocalSampleTrack> track) {
  return driver_->AddTrack(std::move(track));
}

Result<std::shared_ptr<sctp::DataChannel>> PeerConnection::CreateDataChannel(const std::string& label,
                                                                            sctp::ChannelOptions options) {
  return driver_->CreateDataChannel(label, std::move(options));
}

ice::ICECandidateInit PeerConnection::ToCandidateInit(const ice::Candidate& candidate) {
  return driver_->ToCandidateInit(candidate);
}

Result<media::StreamStatistics> PeerConnection::GetStats() {
  return driver_->Call<media::StreamStatistics>(
      [](pc::PeerHub& hub, SteadyTime) -> Result<media::StreamStatistics> { return hub.Media().Stats(); });
}

Error PeerConnection::Close() {
  {
    std::lock_guard lock(closeMu_);
    ++closing_;
  }
  driver_->Shutdown();
  events_->Stop();
  std::lock_guard lock(closeMu_);
  --closing_;
  // Under the lock: the destructor may free the condition variable as soon
  // as it sees zero.
  closeCV_.notify_all();
  return {};
}

void PeerConnection::OnICECandidate(std::function<void(std::optional<ice::Candidate>)> handler) {
  auto& h = *driver_->handlers();
  std::lock_guard lock(h.mu);
  h.onICECandidate = std::move(handler);
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  auto& h = *driver_->handlers();
  std::lock_guard lock(h.mu);
  h.onConnectionState = std::move(handler);
}

void PeerConnection::OnICEConnectionStateChange(std::function<void(ice::ConnectionState)> handler) {
  auto& h = *driver_->handlers();
  std::lock_guard lock(h.mu);
  h.onICEState = std::move(handler);
}

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<sctp::DataChannel>)> handler) {
  auto& h = *driver_->handlers();
  std::lock_guard lock(h.mu);
  h.onDataChannel = std::move(handler);
}

PeerConnectionState PeerConnection::ConnectionState() const { return driver_->State(); }

}  // namespace tavrin::rtc
