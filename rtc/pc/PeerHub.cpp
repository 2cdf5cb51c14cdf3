#include "rtc/pc/PeerHub.h"

#include "common/Log.h"
#include "common/Str.h"
#include "rtc/sdp/RemoteDescription.h"

namespace tavrin::rtc::pc {

namespace {

Transport::Config transportConfig(const API& api, const HubConfig& config) {
  const SettingEngine& s = api.Settings();
  Transport::Config t;
  t.ice.role = ice::Role::Controlled;
  t.ice.disconnectedTimeout = s.ICEDisconnectedTimeout();
  t.ice.failedTimeout = s.ICEFailedTimeout();
  t.ice.keepAliveInterval = s.ICEKeepAliveInterval();
  t.ice.random = config.random;
  t.dropOutgoingPercent = config.dropOutgoingPercent;
  t.dropIncomingPercent = config.dropIncomingPercent;
  t.dropSeed = static_cast<uint32_t>(config.random());
  return t;
}

media::ProcessorContext processorContext(const HubConfig& config) {
  return media::ProcessorContext{ice::RandomICEString(config.random, 16), config.wallClock,
                                 static_cast<uint32_t>(config.random())};
}

}  // namespace

PeerHub::PeerHub(const API& api, dtls::Certificate certificate, HubConfig config)
    : api_(api),
      certificate_(std::move(certificate)),
      config_(std::move(config)),
      transport_(transportConfig(api_, config_), certificate_),
      negotiation_(api_, certificate_),
      media_(transport_, processorContext(config_)),
      dataChannels_(transport_),
      resolutionsLeft_(config_.pendingResolutions) {}

Error PeerHub::SetRemoteDescription(const sdp::RTCSessionDescription& description, SteadyTime now) {
  if (closed_) return Error::New("peer connection is closed");
  if (Error err = negotiation_.SetRemoteOffer(description)) return err;
  // Candidates that came with the offer.
  const sdp::RemoteTransport remote = sdp::GetRemoteTransport(*negotiation_.Remote());
  ice::ICEAgent& agent = transport_.Agent();
  for (const std::string& text : remote.Candidates) {
    if (Result<ice::Candidate> c = ice::Candidate::Parse(text)) agent.AddRemoteCandidate(*c, now);
  }
  if (remote.EndOfCandidates) agent.SetRemoteEndOfCandidates(now);
  pump(now);
  return {};
}

Result<sdp::RTCSessionDescription> PeerHub::CreateAnswer(SteadyTime /*now*/) {
  if (closed_) return Error::New("peer connection is closed");
  const std::string sessionID = std::to_string(config_.random() & ((uint64_t{1} << 62) - 1));
  return negotiation_.CreateAnswer(transport_.Agent().LocalCredentials(), media_.AnnouncedTrack(), sessionID,
                                   DataChannels::kLocalSCTP);
}

Error PeerHub::SetLocalDescription(const sdp::RTCSessionDescription& description, SteadyTime now) {
  if (closed_) return Error::New("peer connection is closed");
  Result<std::optional<Negotiation::Agreement>> agreed = negotiation_.SetLocalAnswer(description);
  if (!agreed) return agreed.error();
  if (!agreed->has_value()) return {};  // the same answer again
  const Negotiation::Agreement& a = **agreed;
  if (Error err = transport_.SetupDTLS(a.role, a.remoteFingerprint, now)) return err;
  transport_.Agent().SetRemoteCredentials(a.remoteICE.Ufrag, a.remoteICE.Pwd, now);
  media_.Start(*negotiation_.GetAnswer(), api_.Processors(), config_.wake);
  dataChannels_.Configure(a.remoteSCTP, a.role);
  gatherRequested_ = true;
  maybeStartGathering(now);
  pump(now);
  return {};
}

std::optional<sdp::RTCSessionDescription> PeerHub::LocalDescription() const {
  return negotiation_.LocalDescription(localCandidates_, gatheringDone_);
}

Error PeerHub::AddICECandidate(const ice::ICECandidateInit& init, SteadyTime now) {
  if (closed_) return Error::New("peer connection is closed");
  if (!negotiation_.Remote()) return Error::New("cannot add an ICE candidate before the remote description");
  Result<std::optional<ice::Candidate>> candidate = ice::FromCandidateInit(init);
  if (!candidate) return candidate.error();
  if (!candidate->has_value()) {
    transport_.Agent().SetRemoteEndOfCandidates(now);
  } else {
    // mDNS (".local") and other unusable candidates are ignored, not errors.
    transport_.Agent().AddRemoteCandidate(**candidate, now);
  }
  pump(now);
  return {};
}

Result<std::shared_ptr<RTPSender>> PeerHub::AddTrack(std::shared_ptr<media::LocalSampleTrack> track) {
  if (closed_) return Error::New("peer connection is closed");
  return media_.AddTrack(std::move(track), negotiation_.AnswerCreated());
}

ice::ICECandidateInit PeerHub::ToCandidateInit(const ice::Candidate& candidate) const {
  std::optional<std::string> mid;
  std::optional<uint16_t> index;
  if (auto section = negotiation_.TransportSection()) {
    mid = section->first;
    index = section->second;
  }
  return ice::ToCandidateInit(candidate, mid, index, transport_.Agent().LocalCredentials().ufrag);
}

Result<sctp::ChannelID> PeerHub::CreateDataChannel(const std::string& label, const sctp::ChannelOptions& options) {
  if (closed_) return Error::New("peer connection is closed");
  return dataChannels_.Create(label, options);
}

Error PeerHub::SendData(sctp::ChannelID id, const sctp::DataChannelMessage& message, SteadyTime now) {
  if (closed_) return Error::New("peer connection is closed");
  Error err = dataChannels_.Send(id, message);
  pump(now);
  return err;
}

void PeerHub::CloseDataChannel(sctp::ChannelID id, SteadyTime now) {
  if (closed_) return;
  dataChannels_.CloseChannel(id);
  pump(now);
}

void PeerHub::Close(SteadyTime now) {
  if (closed_) return;
  closed_ = true;
  // The association's ABORT goes out before DTLS's close_notify.
  dataChannels_.Close();
  dataChannels_.Flush(now);
  transport_.Close(now);
  media_.Close();
  pump(now);
  updateState();
}

void PeerHub::HandleDatagram(const net::Datagram& datagram, SteadyTime now) {
  if (closed_) return;
  transport_.HandleDatagram(datagram, now);
  pump(now);
}

void PeerHub::HandleTimeout(SteadyTime now) {
  if (closed_) return;
  maybeStartGathering(now);
  transport_.HandleTimeout(now);
  media_.HandleTimeout(now);
  dataChannels_.HandleTimeout(now);
  pump(now);
}

void PeerHub::HandleResolution(const Result<std::vector<net::SocketAddress>>& addresses, SteadyTime now,
                               const std::optional<ice::TURNServer>& turn) {
  if (resolutionsLeft_ > 0) --resolutionsLeft_;
  if (addresses) {
    for (const auto& a : addresses.value()) {
      if (a.IsIPv6() && !config_.dualStack) continue;
      if (turn) {
        turnServers_.push_back(ice::TURNServer{a, turn->username, turn->password});
      } else {
        stunServers_.push_back(a);
      }
    }
  }
  if (closed_) return;
  maybeStartGathering(now);
  pump(now);
}

void PeerHub::HandleMediaReady(SteadyTime now) {
  media_.HandleMediaReady(now);
  pump(now);
}

std::optional<HubEvent> PeerHub::PollEvent() {
  if (events_.empty()) return std::nullopt;
  HubEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

SteadyTime PeerHub::PollTimeout() const {
  if (closed_) return SteadyTime::max();
  SteadyTime next = transport_.PollTimeout();
  if (std::optional<SteadyTime> t = media_.PollTimeout()) next = std::min(next, *t);
  if (std::optional<SteadyTime> t = dataChannels_.PollTimeout()) next = std::min(next, *t);
  // Gathering waits for the STUN names until this deadline at the latest.
  if (gatherRequested_ && !gatheringStarted_) next = std::min(next, config_.resolveDeadline);
  return next;
}

void PeerHub::maybeStartGathering(SteadyTime now) {
  if (!gatherRequested_ || gatheringStarted_) return;
  if (resolutionsLeft_ > 0 && now < config_.resolveDeadline) return;
  gatheringStarted_ = true;
  transport_.Agent().StartGathering(config_.hostAddresses, stunServers_, now, turnServers_);
}

void PeerHub::pump(SteadyTime now) {
  transport_.Pump(now);
  while (std::optional<TransportEvent> e = transport_.PollEvent()) {
    if (auto* ice = std::get_if<ice::Event>(&*e)) {
      handleICEEvent(*ice);
    } else if (auto* d = std::get_if<DTLSStateChanged>(&*e)) {
      dtlsState_ = d->state;
      dataChannels_.HandleDTLSState(d->state, now);
      updateState();
    } else if (auto* rtp = std::get_if<IncomingRTP>(&*e)) {
      media_.HandleIncomingRTP(rtp->packet, now);
    } else if (auto* rtcp = std::get_if<IncomingRTCP>(&*e)) {
      media_.HandleIncomingRTCP(std::move(rtcp->compound), now);
    }
  }
  while (std::optional<std::shared_ptr<RTPSender>> s = media_.PollKeyframeRequest()) {
    events_.push_back(KeyframeRequest{std::move(*s)});
  }
  dataChannels_.Flush(now);
  while (std::optional<DataChannelEvent> e = dataChannels_.PollEvent()) {
    std::visit([this](auto& event) { events_.push_back(std::move(event)); }, *e);
  }
}

void PeerHub::handleICEEvent(const ice::Event& event) {
  if (const auto* c = std::get_if<ice::LocalCandidateEvent>(&event)) {
    localCandidates_.push_back(c->candidate);
    events_.push_back(LocalCandidate{c->candidate});
  } else if (std::holds_alternative<ice::GatheringCompleteEvent>(event)) {
    gatheringDone_ = true;
    events_.push_back(LocalCandidate{std::nullopt});
  } else if (const auto* s = std::get_if<ice::StateChangeEvent>(&event)) {
    iceState_ = s->state;
    events_.push_back(ICEStateChanged{s->state});
    updateState();
  }
}

void PeerHub::updateState() {
  const PeerConnectionState next = AggregateState(closed_, iceState_, dtlsState_);
  if (next == state_) return;
  state_ = next;
  published_.store(next);
  events_.push_back(ConnectionStateChanged{next});
}

}  // namespace tavrin::rtc::pc
