#include "tests/rtc/pc/LoopbackOfferer.h"

#include "common/Mailbox.h"
#include "common/Str.h"
#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::testing {

namespace {

// The value of the first "a=<name>:" line, without the line end.
std::optional<std::string> attribute(const std::string& sdp, const std::string& name) {
  const std::string key = "a=" + name + ":";
  size_t pos = sdp.find(key);
  if (pos == std::string::npos) return std::nullopt;
  pos += key.size();
  const size_t end = sdp.find_first_of("\r\n", pos);
  return sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

bool isDTLS(std::span<const uint8_t> b) { return !b.empty() && b[0] >= 20 && b[0] <= 63; }
bool isMedia(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] >= 128 && b[0] <= 191; }
bool isRTCP(std::span<const uint8_t> b) { return isMedia(b) && b[1] >= 192 && b[1] <= 223; }

}  // namespace

Result<std::unique_ptr<LoopbackOfferer>> LoopbackOfferer::Create() { return Create(Options{}); }

Result<std::unique_ptr<LoopbackOfferer>> LoopbackOfferer::Create(Options options) {
  Result<dtls::Certificate> certificate = dtls::Certificate::Generate("offerer");
  if (!certificate) return certificate.error();
  Result<std::unique_ptr<net::UDPSocket>> socket = net::UDPSocket::Open(0);
  if (!socket) return socket.error();
  std::unique_ptr<LoopbackOfferer> o(new LoopbackOfferer(options, std::move(certificate.value())));
  o->host_ = net::SocketAddress::ParseIP("127.0.0.1", (*socket)->Port()).value();

  const ice::Credentials& ice = o->agent_->LocalCredentials();
  o->offer_ = Cat("v=0\r\n", "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n", "s=-\r\n", "t=0 0\r\n",
                  "a=group:BUNDLE 0\r\n", "a=msid-semantic: WMS\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n",
                  "c=IN IP4 0.0.0.0\r\n", "a=rtcp:9 IN IP4 0.0.0.0\r\n", "a=ice-ufrag:", ice.ufrag, "\r\n",
                  "a=ice-pwd:", ice.password, "\r\n", "a=ice-options:trickle\r\n",
                  "a=fingerprint:", o->certificate_.SHA256Fingerprint().String(), "\r\n", "a=setup:actpass\r\n",
                  "a=mid:0\r\n", "a=recvonly\r\n", "a=rtcp-mux\r\n", "a=rtcp-rsize\r\n",
                  "a=rtpmap:102 H264/90000\r\n", "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n",
                  "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n");

  Result<std::unique_ptr<net::UDPDriver>> driver = net::UDPDriver::Create(std::move(socket.value()), *o);
  if (!driver) return driver.error();
  o->driver_ = std::move(driver.value());
  o->driver_->Start();
  const net::SocketAddress host = o->host_;
  if (Error err = o->call([&o, host](SteadyTime now) {
        o->agent_->StartGathering({host}, {}, now);
        o->flush(now);
        return Error();
      })) {
    return err;
  }
  return o;
}

LoopbackOfferer::LoopbackOfferer(Options options, dtls::Certificate certificate)
    : options_(options), certificate_(std::move(certificate)) {
  ice::ICEAgentConfig config;
  config.role = ice::Role::Controlling;
  agent_ = std::make_unique<ice::ICEAgent>(std::move(config));
}

LoopbackOfferer::~LoopbackOfferer() {
  if (driver_) driver_->Stop();
}

ice::ICECandidateInit LoopbackOfferer::Candidate() const {
  return {Cat("candidate:1 1 udp 2130706431 127.0.0.1 ", host_.port(), " typ host"), "0", 0, std::nullopt};
}

Error LoopbackOfferer::call(std::function<Error(SteadyTime)> fn) {
  auto box = Mailbox<Error>::Make();
  driver_->Post([box, fn = std::move(fn)](SteadyTime now) { box->Put(fn(now)); });
  std::optional<Error> out = box->TakeUntil(SteadyClock::now() + std::chrono::seconds(10));
  return out ? *out : Error::New("offerer: driver did not answer");
}

Error LoopbackOfferer::SetAnswer(const std::string& sdp) {
  const std::optional<std::string> ufrag = attribute(sdp, "ice-ufrag");
  const std::optional<std::string> pwd = attribute(sdp, "ice-pwd");
  const std::optional<std::string> fingerprint = attribute(sdp, "fingerprint");
  if (!ufrag || !pwd || !fingerprint) return Error::New("offerer: the answer lacks ICE credentials or a fingerprint");
  Result<dtls::Fingerprint> fp = dtls::Fingerprint::Parse(*fingerprint);
  if (!fp) return fp.error();
  return call([this, ufrag = *ufrag, pwd = *pwd, fp = *fp](SteadyTime now) -> Error {
    dtls::DTLSConfig config;
    config.role = dtls::DTLSRole::Server;
    config.remoteFingerprint = fp;
    Result<std::unique_ptr<dtls::DTLSTransport>> transport = dtls::DTLSTransport::Create(config, certificate_);
    if (!transport) return transport.error();
    dtls_ = std::move(transport.value());
    if (Error err = dtls_->Start(now)) return err;
    agent_->SetRemoteCredentials(ufrag, pwd, now);
    flush(now);
    return {};
  });
}

bool LoopbackOfferer::AddRemoteCandidate(const ice::Candidate& candidate) {
  const std::optional<net::SocketAddress> address = candidate.SocketAddress();
  if (!address || !address->IsIPv4() || !address->IsLoopback()) return false;
  return !call([this, candidate](SteadyTime now) {
    agent_->AddRemoteCandidate(candidate, now);
    flush(now);
    return Error();
  });
}

void LoopbackOfferer::LoseRTPAt(size_t index) {
  (void)call([this, index](SteadyTime) {
    loseIndex_ = index;
    return Error();
  });
}

Error LoopbackOfferer::SendRTCP(std::vector<rtcp::RTCPPacket> packets) {
  return call([this, packets = std::move(packets)](SteadyTime) -> Error {
    if (!srtp_) return Error::New("offerer: no SRTP session yet");
    rtp::Bytes plain = rtcp::SerializeCompound(packets);
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    if (Error err = srtp_->ProtectRTCP(bytes)) return err;
    send(bytes);
    return {};
  });
}

bool LoopbackOfferer::WaitFor(const std::function<bool(const Observed&)>& pred, SteadyTime deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return pred(observed_); });
}

LoopbackOfferer::Observed LoopbackOfferer::Snapshot() {
  std::lock_guard lock(mu_);
  return observed_;
}

void LoopbackOfferer::HandleDatagram(const net::Datagram& d, SteadyTime now) {
  const std::span<const uint8_t> bytes(d.bytes);
  agent_->HandleReceive(ice::Receive{d.local, d.remote, bytes, now});
  if (!stun::IsSTUN(bytes)) {
    if (isDTLS(bytes) && dtls_) {
      dtlsPeer_ = {d.local, d.remote};
      dtls_->HandleInput(bytes, now);
    } else if (isMedia(bytes)) {
      handleMedia(bytes);
    }
  }
  flush(now);
}

void LoopbackOfferer::handleMedia(std::span<const uint8_t> bytes) {
  if (options_.countOnly) {
    {
      std::lock_guard lock(mu_);
      ++observed_.datagrams;
      observed_.bytes += bytes.size();
    }
    cv_.notify_all();
    return;
  }
  if (!srtp_) return;
  std::vector<uint8_t> packet(bytes.begin(), bytes.end());
  const std::vector<uint8_t> protectedBytes = packet;
  std::unique_lock lock(mu_);
  ++observed_.datagrams;
  observed_.bytes += bytes.size();
  if (isRTCP(bytes)) {
    Result<std::vector<rtcp::RTCPPacket>> parsed =
        srtp_->UnprotectRTCP(packet) ? Result<std::vector<rtcp::RTCPPacket>>(Error::New("unprotect"))
                                     : rtcp::ParseCompound(packet);
    if (parsed) {
      observed_.rtcp.push_back(std::move(parsed.value()));
    } else {
      ++observed_.unprotectFailures;
    }
  } else if (loseIndex_ && rtpSeen_++ == *loseIndex_) {
    observed_.lost = protectedBytes;
  } else {
    Result<rtp::RTPPacket> parsed =
        srtp_->UnprotectRTP(packet) ? Result<rtp::RTPPacket>(Error::New("unprotect")) : rtp::RTPPacket::Parse(packet);
    if (parsed) {
      observed_.rtp.push_back(std::move(parsed.value()));
      observed_.srtp.push_back(protectedBytes);
    } else {
      ++observed_.unprotectFailures;
    }
  }
  lock.unlock();
  cv_.notify_all();
}

void LoopbackOfferer::HandleTimeout(SteadyTime now) {
  agent_->HandleTimeout(now);
  if (dtls_) dtls_->HandleTimeout(now);
  flush(now);
}

SteadyTime LoopbackOfferer::NextTimeout() {
  SteadyTime next = agent_->PollTimeout();
  if (dtls_) {
    if (std::optional<SteadyTime> t = dtls_->PollTimeout()) next = std::min(next, *t);
  }
  return next;
}

void LoopbackOfferer::send(std::span<const uint8_t> bytes) {
  if (selected_) {
    (void)driver_->Socket().Send(selected_->localAddress, selected_->remoteAddress, bytes);
  } else if (dtlsPeer_) {
    (void)driver_->Socket().Send(dtlsPeer_->first, dtlsPeer_->second, bytes);
  }
}

void LoopbackOfferer::flush(SteadyTime now) {
  (void)now;
  bool changed = false;
  while (std::optional<ice::Transmit> t = agent_->PollTransmit()) {
    (void)driver_->Socket().Send(t->local, t->remote, t->bytes);
  }
  while (std::optional<ice::Event> e = agent_->PollEvent()) {
    if (const auto* s = std::get_if<ice::StateChangeEvent>(&*e)) {
      std::lock_guard lock(mu_);
      observed_.iceState = s->state;
      changed = true;
    } else if (const auto* p = std::get_if<ice::SelectedPairChangedEvent>(&*e)) {
      selected_ = p->pair;
    }
  }
  if (dtls_) {
    while (std::optional<std::vector<uint8_t>> out = dtls_->PollTransmit()) {
      // The client's address, not the selected pair: a server answers where
      // the handshake came from.
      if (dtlsPeer_) (void)driver_->Socket().Send(dtlsPeer_->first, dtlsPeer_->second, *out);
    }
    while (std::optional<dtls::DTLSEvent> e = dtls_->PollEvent()) {
      const auto* change = std::get_if<dtls::DTLSStateChange>(&*e);
      if (!change) continue;
      if (change->state == dtls::DTLSState::Connected) {
        const dtls::DTLSSRTPKeys keys = *dtls_->SRTPKeys();
        if (Result<std::unique_ptr<srtp::SRTPSession>> s =
                srtp::SRTPSession::Create(keys.profile, keys.Local(), keys.Remote())) {
          srtp_ = std::move(s.value());
        }
      }
      std::lock_guard lock(mu_);
      observed_.dtlsState = srtp_ || change->state != dtls::DTLSState::Connected ? change->state
                                                                                : dtls::DTLSState::Failed;
      changed = true;
    }
  }
  if (changed) cv_.notify_all();
}

}  // namespace tavrin::rtc::testing
