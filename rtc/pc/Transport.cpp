#include "rtc/pc/Transport.h"

#include "common/Log.h"
#include "common/Str.h"

namespace tavrin::rtc::pc {

namespace {

// RFC 7983 §7 demultiplexing by the first byte.
bool isDTLS(std::span<const uint8_t> b) { return !b.empty() && b[0] >= 20 && b[0] <= 63; }
bool isRTPOrRTCP(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] >= 128 && b[0] <= 191; }
// RFC 5761 §4: RTCP packet types 192..223 share the second byte's range with
// no RTP payload type we negotiate.
bool isRTCP(std::span<const uint8_t> b) { return isRTPOrRTCP(b) && b[1] >= 192 && b[1] <= 223; }

}  // namespace

Transport::Transport(Config config, const dtls::Certificate& certificate)
    : agent_(std::make_unique<ice::ICEAgent>(std::move(config.ice))),
      certificate_(certificate),
      dropOutgoingPercent_(config.dropOutgoingPercent),
      dropIncomingPercent_(config.dropIncomingPercent),
      dropRNG_(config.dropSeed) {}

Error Transport::SetupDTLS(dtls::DTLSRole role, const dtls::Fingerprint& remoteFingerprint, SteadyTime now) {
  if (dtls_) return Error::New("DTLS is already set up");
  dtls::DTLSConfig config;
  config.role = role;
  config.remoteFingerprint = remoteFingerprint;
  Result<std::unique_ptr<dtls::DTLSTransport>> transport = dtls::DTLSTransport::Create(config, certificate_);
  if (!transport) return Error::Wrap("failed to set up DTLS: ", transport.error());
  dtls_ = std::move(transport.value());
  startDTLS(now);
  return {};
}

Error Transport::SendApplicationData(std::span<const uint8_t> data, SteadyTime now) {
  if (!dtls_ || dtlsState_ != dtls::DTLSState::Connected) return Error::New("DTLS is not connected");
  if (Error err = dtls_->Send(data)) return err;
  pumpDTLS(now);
  return {};
}

bool Transport::SendRTP(std::span<const uint8_t> plain) {
  if (!MediaReady()) return false;
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  if (srtp_->ProtectRTP(bytes)) return false;
  if (dropOutgoingPercent_ > 0 && static_cast<int>(dropRNG_() % 100) < dropOutgoingPercent_) {
    return true;  // deliberate loss on the way, for tests
  }
  return SendOnSelectedPair(std::move(bytes));
}

bool Transport::SendRTCP(std::span<const uint8_t> plain) {
  if (!MediaReady()) return false;
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  if (srtp_->ProtectRTCP(bytes)) return false;
  return SendOnSelectedPair(std::move(bytes));
}

bool Transport::SendOnSelectedPair(std::vector<uint8_t> bytes) {
  if (!selected_) return false;
  // ICE knows how the pair is reached: straight, or through a TURN relay.
  std::optional<ice::Transmit> t = agent_->Send(std::move(bytes));
  if (!t) return false;
  transmits_.push_back(std::move(*t));
  return true;
}

void Transport::HandleDatagram(const net::Datagram& d, SteadyTime now) {
  if (closed_) return;
  const std::span<const uint8_t> bytes(d.bytes);
  // Every datagram counts for ICE liveness, whatever it carries. ICE keeps
  // STUN and the relays' own messages, and unwraps relayed datagrams.
  if (std::optional<ice::Receive> app = agent_->HandleReceive(ice::Receive{d.local, d.remote, bytes, now})) {
    // Anyone who learnt our port could otherwise fail the handshake with
    // one forged alert in the clear. A relayed datagram names the peer it
    // came from, and the relay passes on anything from the peer's IP, so
    // it is held to the same rule.
    if (!agent_->IsCheckedRemote(app->remote)) {
      // Once, not per datagram: a flood must not flood the log too.
      if (uncheckedDrops_++ == 0) {
        Log(Cat("[WebRTC] Dropping datagrams from addresses ICE has not checked (first from ",
                app->remote.ToString(), ")"));
      }
    } else if (isDTLS(app->bytes)) {
      if (dtls_) dtls_->HandleInput(app->bytes, now);
    } else if (isRTPOrRTCP(app->bytes)) {
      handleMedia(app->bytes);
    }
  }
  Pump(now);
}

void Transport::handleMedia(std::span<const uint8_t> bytes) {
  if (!srtp_) return;
  std::vector<uint8_t> packet(bytes.begin(), bytes.end());
  if (isRTCP(bytes)) {
    if (srtp_->UnprotectRTCP(packet)) return;  // forged or replayed: dropped
    events_.push_back(IncomingRTCP{std::move(packet)});
  } else {
    if (dropIncomingPercent_ > 0 && static_cast<int>(dropRNG_() % 100) < dropIncomingPercent_) {
      return;  // deliberate loss on the way, for tests
    }
    if (srtp_->UnprotectRTP(packet)) return;
    events_.push_back(IncomingRTP{std::move(packet)});
  }
}

void Transport::HandleTimeout(SteadyTime now) {
  agent_->HandleTimeout(now);
  if (dtls_ && dtlsStarted_) dtls_->HandleTimeout(now);
  Pump(now);
}

void Transport::Close(SteadyTime now) {
  if (closed_) return;
  if (dtls_) {
    dtls_->Close();
    pumpDTLS(now);
  }
  closed_ = true;
  if (uncheckedDrops_ > 0) Log(Cat("[WebRTC] Dropped ", uncheckedDrops_, " datagrams from unchecked addresses"));
  agent_->Close(now);
  pumpICE(now);
}

std::optional<ice::Transmit> Transport::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  ice::Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<TransportEvent> Transport::PollEvent() {
  if (events_.empty()) return std::nullopt;
  TransportEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

SteadyTime Transport::PollTimeout() const {
  SteadyTime next = agent_->PollTimeout();
  if (dtls_ && dtlsStarted_) {
    if (std::optional<SteadyTime> t = dtls_->PollTimeout()) next = std::min(next, *t);
  }
  return next;
}

void Transport::Pump(SteadyTime now) {
  pumpICE(now);
  pumpDTLS(now);
}

void Transport::pumpICE(SteadyTime now) {
  while (std::optional<ice::Transmit> t = agent_->PollTransmit()) transmits_.push_back(std::move(*t));
  while (std::optional<ice::Event> e = agent_->PollEvent()) {
    if (const auto* p = std::get_if<ice::SelectedPairChangedEvent>(&*e)) {
      selected_ = p->pair;
      startDTLS(now);
    }
    events_.push_back(std::move(*e));
  }
}

void Transport::startDTLS(SteadyTime now) {
  if (dtlsStarted_ || !dtls_ || !selected_ || closed_) return;
  dtlsStarted_ = true;
  if (Error err = dtls_->Start(now)) Log(Cat("[WebRTC] DTLS start failed: ", err));
  pumpDTLS(now);
}

void Transport::pumpDTLS(SteadyTime now) {
  if (!dtls_) return;
  while (std::optional<std::vector<uint8_t>> out = dtls_->PollTransmit()) {
    // Before a pair exists nothing can go out; DTLS retransmits its flight.
    SendOnSelectedPair(std::move(*out));
  }
  while (std::optional<dtls::DTLSEvent> e = dtls_->PollEvent()) {
    if (auto* app = std::get_if<dtls::DTLSApplicationData>(&*e)) {
      if (appSink_) appSink_(app->data, now);
      continue;
    }
    const auto& change = std::get<dtls::DTLSStateChange>(*e);
    dtlsState_ = change.state;
    if (change.state == dtls::DTLSState::Connected) {
      onDTLSConnected();
    } else if (change.state == dtls::DTLSState::Failed) {
      Log(Cat("[WebRTC] DTLS failed: ", change.error));
    }
    events_.push_back(DTLSStateChanged{dtlsState_});
  }
}

// RFC 5764 §4.2: the SRTP keys come from the finished handshake. A
// transport that reports connected without them fails rather than sending
// in the clear or crashing.
void Transport::onDTLSConnected() {
  const std::optional<dtls::DTLSSRTPKeys>& keys = dtls_->SRTPKeys();
  if (!keys) {
    Log("[WebRTC] SRTP setup failed: DTLS connected without SRTP keys");
    dtlsState_ = dtls::DTLSState::Failed;
    return;
  }
  Result<std::unique_ptr<srtp::SRTPSession>> session =
      srtp::SRTPSession::Create(keys->profile, keys->Local(), keys->Remote());
  if (!session) {
    Log(Cat("[WebRTC] SRTP setup failed: ", session.error()));
    dtlsState_ = dtls::DTLSState::Failed;
    return;
  }
  srtp_ = std::move(session.value());
}

}  // namespace tavrin::rtc::pc
