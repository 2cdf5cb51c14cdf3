#include "rtc/pc/PeerCore.h"

#include "common/Log.h"
#include "common/Str.h"
#include "rtc/ice/ICEServerURL.h"
#include "rtc/media/KeyframeRequestWatcher.h"
#include "rtc/media/NACKResponder.h"
#include "rtc/media/SenderReporter.h"
#include "rtc/net/Interfaces.h"
#include "rtc/rtcp/CompoundPacket.h"
#include "rtc/sdp/LocalCandidates.h"
#include "rtc/sdp/RemoteDescription.h"
#include "rtc/sdp/SDPParser.h"
#include "rtc/sdp/SDPWriter.h"
#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::pc {

namespace {

// How long gathering waits for STUN server names to resolve before it goes
// on with the addresses it has.
constexpr auto kResolveTimeout = std::chrono::seconds(2);
// How often the socket thread looks at pending resolutions.
constexpr auto kResolvePoll = std::chrono::milliseconds(20);

// RFC 7983 demultiplexing by the first byte.
bool isDTLS(std::span<const uint8_t> b) { return !b.empty() && b[0] >= 20 && b[0] <= 63; }
bool isRTPOrRTCP(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] >= 128 && b[0] <= 191; }
bool isRTCP(std::span<const uint8_t> b) { return isRTPOrRTCP(b) && b[1] >= 192 && b[1] <= 223; }

media::RTPCodecCapability toCapability(const RTPCodecParameters& codec) {
  media::RTPCodecCapability cap;
  cap.mimeType = codec.MimeType;
  cap.clockRate = codec.ClockRate;
  cap.channels = codec.Channels;
  cap.sdpFmtpLine = codec.SDPFmtpLine;
  for (const auto& fb : codec.Feedback) cap.rtcpFeedback.push_back({fb.Type, fb.Parameter});
  return cap;
}

// The offer's strongest fingerprint we can check (RFC 8122 §5).
std::optional<dtls::Fingerprint> pickFingerprint(const std::vector<sdp::Fingerprint>& offered) {
  std::optional<dtls::Fingerprint> best;
  int bestRank = -1;
  for (const auto& fp : offered) {
    Result<dtls::Fingerprint> parsed = dtls::Fingerprint::Parse(fp.Text());
    if (!parsed) continue;
    const std::string& alg = fp.Algorithm;
    const int rank = alg == "sha-512" ? 4 : alg == "sha-384" ? 3 : alg == "sha-256" ? 2 : alg == "sha-224" ? 1 : 0;
    if (rank > bestRank) {
      best = *parsed;
      bestRank = rank;
    }
  }
  return best;
}

std::string randomToken(const ice::RandomSource& random, size_t n) { return ice::RandomICEString(random, n); }

}  // namespace


PeerCore::PeerCore(const API& api, PeerConnectionOptions options, dtls::Certificate certificate, EventQueue& events)
    : api_(api),
      options_(std::move(options)),
      certificate_(std::move(certificate)),
      events_(events),
      random_(options_.random ? options_.random : ice::CryptoRandom()),
      dropRNG_(static_cast<uint32_t>(random_())) {
  const SettingEngine& s = api_.Settings();
  ice::ICEAgentConfig cfg;
  cfg.role = ice::Role::Controlled;
  cfg.disconnectedTimeout = s.ICEDisconnectedTimeout();
  cfg.failedTimeout = s.ICEFailedTimeout();
  cfg.keepAliveInterval = s.ICEKeepAliveInterval();
  cfg.random = random_;
  agent_ = std::make_unique<ice::ICEAgent>(std::move(cfg));
  cname_ = randomToken(random_, 16);
}

PeerCore::~PeerCore() { Shutdown(); }

Error PeerCore::Start(std::unique_ptr<net::UDPSocket> socket, const Configuration& config) {
  for (const ICEServer& server : config.ICEServers) {
    for (const std::string& url : server.URLs) {
      Result<ice::ICEServerURL> parsed = ice::ICEServerURL::Parse(url);
      // TURN relays are not gathered yet; STUN over TLS is not offered by
      // the agent. Both were validated when the configuration was checked.
      if (!parsed || parsed->scheme != ice::ICEServerScheme::STUN) continue;
      resolutions_.push_back({net::ResolveAsync(parsed->host, parsed->port), std::nullopt});
    }
  }
  resolveDeadline_ = SteadyClock::now() + kResolveTimeout;
  Result<std::unique_ptr<net::UDPDriver>> driver = net::UDPDriver::Create(std::move(socket), *this);
  if (!driver) return driver.error();
  driver_ = std::move(driver.value());
  driver_->Start();
  return {};
}

Error PeerCore::CallVoid(std::function<Error(SteadyTime)> fn) {
  Result<bool> r = Call<bool>([fn = std::move(fn)](SteadyTime now) -> Result<bool> {
    if (Error err = fn(now)) return err;
    return true;
  });
  return r.error();
}

void PeerCore::Shutdown() {
  if (stopped_.exchange(true) || !driver_) return;
  // The last task: close the transport so close_notify and the closed
  // states go out, then the thread ends.
  auto done = Mailbox<bool>::Make();
  driver_->Post([this, done](SteadyTime now) {
    CloseTransport(now);
    done->Put(true);
  });
  done->TakeUntil(SteadyClock::now() + std::chrono::seconds(5));
  driver_->Stop();
  for (auto& s : senders_) {
    s.sender->Track()->Unbind();
    s.sender->Close();
  }
}

Error PeerCore::SetRemoteDescription(const sdp::RTCSessionDescription& description, SteadyTime now) {
  if (closed_) return Error::New("peer connection is closed");
  if (description.Type != sdp::SDPType::Offer) {
    return Error::New(Cat("cannot set a remote ", sdp::SDPTypeName(description.Type), ": this peer only answers"));
  }
  if (remote_) return Error::New("a remote offer is already set");
  Result<sdp::SessionDescription> parsed = sdp::ParseSDP(description.SDP);
  if (!parsed) return Error::Wrap("invalid remote description: ", parsed.error());
  if (Error err = sdp::ValidateRemoteDescription(*parsed)) return Error::Wrap("invalid remote description: ", err);
  remote_ = std::move(parsed.value());
  // Candidates that came with the offer.
  const sdp::RemoteTransport transport = sdp::GetRemoteTransport(*remote_);
  for (const std::string& text : transport.Candidates) {
    if (Result<ice::Candidate> c = ice::Candidate::Parse(text)) agent_->AddRemoteCandidate(*c, now);
  }
  if (transport.EndOfCandidates) agent_->SetRemoteEndOfCandidates(now);
  return {};
}

Result<sdp::RTCSessionDescription> PeerCore::CreateAnswer() {
  if (closed_) return Error::New("peer connection is closed");
  if (!remote_) return Error::New("cannot create an answer without a remote offer");
  // The viewer has the set answer and DTLS checks against it: a new one
  // would change what LocalDescription reports under a live session.
  if (localSet_) return Error::New("cannot create an answer: the local answer is already set");
  sdp::AnswerOptions options;
  options.ICE = {agent_->LocalCredentials().ufrag, agent_->LocalCredentials().password};
  const dtls::Fingerprint& fp = certificate_.SHA256Fingerprint();
  options.LocalFingerprint.Algorithm = fp.algorithm;
  options.LocalFingerprint.Digest = fp.digest;
  options.Setup = sdp::SetupRole::Active;
  if (!senders_.empty()) {
    const auto& track = senders_.front().sender->Track();
    options.Track = sdp::LocalTrack{track->ID(), track->StreamID(), track->SSRC(), cname_};
  }
  options.SessionID = std::to_string(random_() & ((uint64_t{1} << 62) - 1));
  Result<sdp::Answer> answer = sdp::CreateAnswer(*remote_, api_.Codecs(), options);
  if (!answer) return answer.error();
  answer_ = std::move(answer.value());
  answerText_ = sdp::WriteSDP(answer_->Description);
  return sdp::RTCSessionDescription{sdp::SDPType::Answer, *answerText_};
}

Error PeerCore::SetLocalDescription(const sdp::RTCSessionDescription& description, SteadyTime now) {
  if (closed_) return Error::New("peer connection is closed");
  if (description.Type != sdp::SDPType::Answer) return Error::New("only an answer can be set as local description");
  if (!answerText_) return Error::New("cannot set a local answer before creating one");
  if (description.SDP != *answerText_) return Error::New("the local description differs from the created answer");
  if (localSet_) return {};
  const sdp::RemoteTransport& remote = answer_->Remote;
  std::optional<dtls::Fingerprint> fingerprint = pickFingerprint(remote.Fingerprints);
  if (!fingerprint) return Error::New("the remote description has no usable fingerprint");
  dtls::DTLSConfig config;
  config.role = dtls::DTLSRole::Client;  // we answer with a=setup:active
  config.remoteFingerprint = *fingerprint;
  Result<std::unique_ptr<dtls::DTLSTransport>> transport = dtls::DTLSTransport::Create(config, certificate_);
  if (!transport) return Error::Wrap("failed to set up DTLS: ", transport.error());
  dtls_ = std::move(transport.value());
  localSet_ = true;

  agent_->SetRemoteCredentials(remote.ICE.Ufrag, remote.ICE.Pwd, now);
  bindTracks();
  gatherRequested_ = true;
  maybeStartGathering(now);
  pumpICE(now);
  return {};
}

std::optional<sdp::RTCSessionDescription> PeerCore::LocalDescription() const {
  if (!localSet_) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(localCandidates_.size());
  for (const auto& c : localCandidates_) texts.push_back(c.ToString());
  Result<sdp::SessionDescription> withCandidates =
      sdp::WithLocalCandidates(answer_->Description, texts, gatheringDone_);
  const std::string text = withCandidates ? sdp::WriteSDP(*withCandidates) : *answerText_;
  return sdp::RTCSessionDescription{sdp::SDPType::Answer, text};
}

Error PeerCore::AddICECandidate(const ice::ICECandidateInit& init, SteadyTime now) {
  if (closed_) return Error::New("peer connection is closed");
  if (!remote_) return Error::New("cannot add an ICE candidate before the remote description");
  Result<std::optional<ice::Candidate>> candidate = ice::FromCandidateInit(init);
  if (!candidate) return candidate.error();
  if (!candidate->has_value()) {
    agent_->SetRemoteEndOfCandidates(now);
  } else {
    // mDNS (".local") and other unusable candidates are ignored, not errors.
    agent_->AddRemoteCandidate(**candidate, now);
  }
  pumpICE(now);
  return {};
}

Result<std::shared_ptr<RTPSender>> PeerCore::AddTrack(std::shared_ptr<media::LocalSampleTrack> track) {
  if (closed_) return Error::New("peer connection is closed");
  if (!track) return Error::New("no track");
  if (answer_) return Error::New("tracks must be added before the answer is created");
  for (const auto& s : senders_) {
    if (s.sender->Track() == track) return Error::New("the track is already added");
  }
  if (!senders_.empty()) return Error::New("only one track per peer connection is supported");
  auto sender = std::make_shared<RTPSender>(std::move(track));
  senders_.push_back({sender, false});
  return sender;
}

ice::ICECandidateInit PeerCore::ToCandidateInit(const ice::Candidate& candidate) const {
  std::optional<std::string> mid;
  std::optional<uint16_t> index;
  if (answer_) {
    if (std::optional<size_t> t = answer_->Description.TransportIndex()) {
      mid = answer_->Description.Media[*t].MID;
      index = static_cast<uint16_t>(*t);
    }
  }
  return ice::ToCandidateInit(candidate, mid, index, agent_->LocalCredentials().ufrag);
}

void PeerCore::bindTracks() {
  for (auto& s : senders_) {
    const auto& track = s.sender->Track();
    for (const sdp::NegotiatedMedia& m : answer_->Media) {
      if (!m.CarriesTrack || !m.Codec) continue;
      media::StreamInfo info;
      info.ssrc = track->SSRC();
      info.payloadType = m.Codec->PayloadType;
      info.codec = toCapability(*m.Codec);
      net::UDPDriver* driver = driver_.get();
      // The writer's thread only wakes the socket thread; packets are
      // drained, protected and sent there.
      if (track->Bind(info.payloadType, [driver] { driver->Post([](SteadyTime) {}); })) continue;
      s.bound = true;
      break;
    }
  }
  if (chain_.Size() != 0) return;
  for (const ProcessorFactory& f : api_.Processors().Factories()) {
    switch (f.Kind) {
      case ProcessorKind::NACKResponder:
        chain_.Add(std::make_unique<media::NACKResponder>(f.PacketCount));
        break;
      case ProcessorKind::SenderReports:
        chain_.Add(std::make_unique<media::SenderReporter>(cname_, [] { return LocalNow(); }, f.Interval));
        break;
      default:
        // The others act on streams we receive; an answerer that only
        // sends has none.
        break;
    }
  }
  chain_.Add(std::make_unique<media::KeyframeRequestWatcher>());
  for (auto& s : senders_) {
    if (!s.bound) continue;
    for (const sdp::NegotiatedMedia& m : answer_->Media) {
      if (!m.CarriesTrack || !m.Codec) continue;
      chain_.BindLocalStream({s.sender->Track()->SSRC(), m.Codec->PayloadType, toCapability(*m.Codec)});
      break;
    }
  }
}

void PeerCore::CloseTransport(SteadyTime now) {
  if (closed_) return;
  closed_ = true;
  if (dtls_) {
    dtls_->Close();
    pumpDTLS(now);
  }
  agent_->Close(now);
  pumpICE(now);
  updateState();
}

void PeerCore::maybeStartGathering(SteadyTime now) {
  if (!gatherRequested_ || gatheringStarted_) return;
  bool allDone = true;
  for (auto& r : resolutions_) {
    if (!r.result) r.result = r.box->TryTake();
    allDone = allDone && r.result.has_value();
  }
  if (!allDone && now < resolveDeadline_) return;
  gatheringStarted_ = true;

  const bool dualStack = driver_->Socket().DualStack();
  net::InterfaceFilter filter;
  filter.includeLoopback = api_.Settings().IncludeLoopbackCandidate();
  filter.includeIPv6 = dualStack;
  std::vector<net::SocketAddress> hosts;
  if (Result<std::vector<net::InterfaceAddress>> ifs = net::EnumerateInterfaces(filter)) {
    for (const auto& i : *ifs) hosts.push_back(i.address.WithPort(driver_->Socket().Port()));
  } else {
    Log(Cat("[WebRTC] Failed to list network interfaces: ", ifs.error()));
  }
  std::vector<net::SocketAddress> stunServers;
  for (const auto& r : resolutions_) {
    if (!r.result || !*r.result) continue;
    for (const auto& a : r.result->value()) {
      if (a.IsIPv6() && !dualStack) continue;
      stunServers.push_back(a);
    }
  }
  agent_->StartGathering(hosts, stunServers, now);
}

void PeerCore::startDTLS(SteadyTime now) {
  if (dtlsStarted_ || !dtls_ || !selected_) return;
  dtlsStarted_ = true;
  (void)dtls_->Start(now);
  pumpDTLS(now);
}

void PeerCore::HandleDatagram(const net::Datagram& d, SteadyTime now) {
  if (closed_) return;
  const std::span<const uint8_t> bytes(d.bytes);
  agent_->HandleReceive(ice::Receive{d.local, d.remote, bytes, now});
  if (!stun::IsSTUN(bytes)) {
    if (isDTLS(bytes)) {
      if (dtls_) dtls_->HandleInput(bytes, now);
    } else if (isRTCP(bytes)) {
      handleRTCP(bytes, now);
    }
    // RTP from the viewer: we only send.
  }
  pumpICE(now);
  pumpDTLS(now);
  pumpChain(now);
}

void PeerCore::handleRTCP(std::span<const uint8_t> bytes, SteadyTime now) {
  if (!srtp_) return;
  std::vector<uint8_t> packet(bytes.begin(), bytes.end());
  if (srtp_->UnprotectRTCP(packet)) return;  // forged or replayed: dropped
  if (Result<std::vector<rtcp::RTCPPacket>> parsed = rtcp::ParseCompound(packet)) {
    chain_.OnIncomingRTCP(*parsed, now);
  }
  for (auto& s : senders_) s.sender->DeliverRTCP(packet);
}

void PeerCore::HandleTimeout(SteadyTime now) {
  maybeStartGathering(now);
  agent_->HandleTimeout(now);
  if (dtls_ && dtlsStarted_) dtls_->HandleTimeout(now);
  chain_.OnTimeout(now);
  pumpICE(now);
  pumpDTLS(now);
  pumpChain(now);
}

SteadyTime PeerCore::NextTimeout() {
  // Every wake-up also drains the tracks: a sample's ready callback wakes
  // the thread, and this is the one place it always passes through.
  sendMedia(SteadyClock::now());
  SteadyTime next = agent_->PollTimeout();
  if (dtls_ && dtlsStarted_) {
    if (std::optional<SteadyTime> t = dtls_->PollTimeout()) next = std::min(next, *t);
  }
  if (std::optional<SteadyTime> t = chain_.PollTimeout()) next = std::min(next, *t);
  if (gatherRequested_ && !gatheringStarted_) next = std::min(next, SteadyClock::now() + kResolvePoll);
  return next;
}

void PeerCore::pumpICE(SteadyTime now) {
  net::UDPSocket& socket = driver_->Socket();
  while (std::optional<ice::Transmit> t = agent_->PollTransmit()) {
    (void)socket.Send(t->local, t->remote, t->bytes);
  }
  while (std::optional<ice::Event> e = agent_->PollEvent()) handleICEEvent(*e, now);
}

void PeerCore::handleICEEvent(const ice::Event& event, SteadyTime now) {
  if (const auto* c = std::get_if<ice::LocalCandidateEvent>(&event)) {
    localCandidates_.push_back(c->candidate);
    events_.Post([hs = handlers_, candidate = c->candidate] {
      std::function<void(std::optional<ice::Candidate>)> h;
      {
        std::lock_guard lock(hs->mu);
        h = hs->onICECandidate;
      }
      if (h) h(candidate);
    });
  } else if (std::holds_alternative<ice::GatheringCompleteEvent>(event)) {
    gatheringDone_ = true;
    events_.Post([hs = handlers_] {
      std::function<void(std::optional<ice::Candidate>)> h;
      {
        std::lock_guard lock(hs->mu);
        h = hs->onICECandidate;
      }
      if (h) h(std::nullopt);
      hs->gatheringComplete.Fire();
    });
  } else if (const auto* s = std::get_if<ice::StateChangeEvent>(&event)) {
    iceState_ = s->state;
    emitICEState(s->state);
    updateState();
  } else if (const auto* p = std::get_if<ice::SelectedPairChangedEvent>(&event)) {
    selected_ = p->pair;
    startDTLS(now);
  }
}

void PeerCore::emitICEState(ice::ConnectionState state) {
  events_.Post([hs = handlers_, state] {
    std::function<void(ice::ConnectionState)> h;
    {
      std::lock_guard lock(hs->mu);
      h = hs->onICEState;
    }
    if (h) h(state);
  });
}

void PeerCore::pumpDTLS(SteadyTime now) {
  if (!dtls_) return;
  while (std::optional<std::vector<uint8_t>> out = dtls_->PollTransmit()) {
    if (selected_) (void)driver_->Socket().Send(selected_->localAddress, selected_->remoteAddress, *out);
  }
  while (std::optional<dtls::DTLSEvent> e = dtls_->PollEvent()) {
    const auto* change = std::get_if<dtls::DTLSStateChange>(&*e);
    if (!change) continue;  // application data: no data channels yet
    dtlsState_ = change->state;
    if (change->state == dtls::DTLSState::Connected) {
      const dtls::DTLSSRTPKeys keys = *dtls_->SRTPKeys();
      Result<std::unique_ptr<srtp::SRTPSession>> session =
          srtp::SRTPSession::Create(keys.profile, keys.Local(), keys.Remote());
      if (session) {
        srtp_ = std::move(session.value());
      } else {
        Log(Cat("[WebRTC] SRTP setup failed: ", session.error()));
        dtlsState_ = dtls::DTLSState::Failed;
      }
    } else if (change->state == dtls::DTLSState::Failed) {
      Log(Cat("[WebRTC] DTLS failed: ", change->error));
    }
    updateState();
  }
  (void)now;
}

void PeerCore::sendMedia(SteadyTime now) {
  for (auto& s : senders_) {
    if (!s.bound) continue;
    std::vector<rtp::RTPPacket> packets = s.sender->Track()->DrainPackets();
    if (!srtp_ || !selected_ || closed_) continue;  // not connected yet: the picture is lost
    for (const rtp::RTPPacket& p : packets) {
      chain_.OnOutgoingRTP(p, now);
      sendRTP(p);
    }
  }
  pumpChain(now);
}

void PeerCore::pumpChain(SteadyTime now) {
  (void)now;
  while (std::optional<media::ProcessorOutput> out = chain_.PollOutput()) {
    if (const auto* rtp = std::get_if<media::SendRTP>(&*out)) {
      sendRTP(rtp->packet);
    } else if (const auto* rtcp = std::get_if<media::SendRTCP>(&*out)) {
      if (!srtp_ || !selected_) continue;
      std::vector<uint8_t> bytes(rtcp->compound.begin(), rtcp->compound.end());
      if (srtp_->ProtectRTCP(bytes)) continue;
      (void)driver_->Socket().Send(selected_->localAddress, selected_->remoteAddress, bytes);
    } else if (const auto* kf = std::get_if<media::KeyframeRequested>(&*out)) {
      for (auto& s : senders_) {
        if (s.sender->Track()->SSRC() != kf->ssrc) continue;
        events_.Post([sender = s.sender] {
          if (auto h = sender->KeyframeHandler()) h();
        });
      }
    }
  }
}

void PeerCore::sendRTP(const rtp::RTPPacket& packet) {
  if (!srtp_ || !selected_) return;
  rtp::Bytes plain = packet.Serialize();
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  if (srtp_->ProtectRTP(bytes)) return;
  sendProtected(std::move(bytes));
}

void PeerCore::sendProtected(std::vector<uint8_t> bytes) {
  if (options_.dropOutgoingPercent > 0 &&
      static_cast<int>(dropRNG_() % 100) < options_.dropOutgoingPercent) {
    return;  // deliberate loss for tests
  }
  (void)driver_->Socket().Send(selected_->localAddress, selected_->remoteAddress, bytes);
}

void PeerCore::updateState() {
  using S = PeerConnectionState;
  using I = ice::ConnectionState;
  S next;
  if (closed_) {
    next = S::Closed;
  } else if (iceState_ == I::Failed || dtlsState_ == dtls::DTLSState::Failed) {
    next = S::Failed;
  } else if (iceState_ == I::Disconnected) {
    next = S::Disconnected;
  } else if ((iceState_ == I::Connected || iceState_ == I::Completed) && dtlsState_ == dtls::DTLSState::Connected) {
    next = S::Connected;
  } else if (iceState_ == I::Checking || iceState_ == I::Connected || iceState_ == I::Completed ||
             dtlsState_ == dtls::DTLSState::Connecting) {
    next = S::Connecting;
  } else {
    next = S::New;
  }
  if (next == state_) return;
  state_ = next;
  published_.store(next);
  events_.Post([hs = handlers_, next] {
    std::function<void(PeerConnectionState)> h;
    {
      std::lock_guard lock(hs->mu);
      h = hs->onConnectionState;
    }
    if (h) h(next);
  });
}

}  // namespace tavrin::rtc::pc
