/*
 * Runs the offering side of a WebRTC session as a state machine without I/O: received datagrams
 * and timeouts go in, addressed datagrams and recorded observations come out. The constructor
 * builds the SDP offer around the ICE agent's credentials and our certificate's fingerprint, and
 * SetAnswer creates the DTLS transport. Nearly every entry point ends in flush, which drains ICE,
 * then DTLS, then SCTP into the transmits_ queue and into observed_. The SRTP session appears once
 * DTLS connects; until then SendRTCP and SendRTP fail. The driver must empty PollTransmit after
 * each call and call HandleTimeout by the time PollTimeout gives.
 */
#include "tests/rtc/pc/OffererCore.h"

#include "common/Str.h"
#include "rtc/stun/STUNMessage.h"

namespace tavrin::rtc::testing {

namespace {

// The value of the first "a=<name>:" line, without the line end.
std::optional<std::string> attribute(const std::string& sdp, const std::string& name) {
  // Searches the whole SDP, not one section, so the first section that carries the attribute wins.
  // For "a=setup:passive\r\n" the key is 8 characters long, pos lands on the "p", and "passive" is
  // returned. A value on an unterminated last line runs to the end of the text.
  const std::string key = "a=" + name + ":";
  size_t pos = sdp.find(key);
  if (pos == std::string::npos) return std::nullopt;
  pos += key.size();
  const size_t end = sdp.find_first_of("\r\n", pos);
  return sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// DTLS, STUN and media share one port, so the first byte tells them apart, as in RFC 7983.
bool isDTLS(std::span<const uint8_t> b) { return !b.empty() && b[0] >= 20 && b[0] <= 63; }
// RTP and RTCP both carry version 2 in the top two bits, which puts the first byte in 128 to 191.
bool isMedia(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] >= 128 && b[0] <= 191; }
// With rtcp-mux the second byte separates the two. RTP on payload type 102 shows 102 there, or 230
// with the marker bit set, both outside 192 to 223.
bool isRTCP(std::span<const uint8_t> b) { return isMedia(b) && b[1] >= 192 && b[1] <= 223; }

}  // namespace

OffererCore::OffererCore(Options options, dtls::Certificate certificate, net::SocketAddress host)
    : options_(std::move(options)), certificate_(std::move(certificate)), host_(host) {
  ice::ICEAgentConfig config;
  config.role = ice::Role::Controlling;
  if (options_.random) config.random = options_.random;
  agent_ = std::make_unique<ice::ICEAgent>(std::move(config));
  // The agent must exist before the offer is built, since the offer quotes its credentials.
  const ice::Credentials& ice = agent_->LocalCredentials();
  offer_ = Cat("v=0\r\n", "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n", "s=-\r\n", "t=0 0\r\n",
               "a=group:BUNDLE 0\r\n", "a=msid-semantic: WMS\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n",
               "c=IN IP4 0.0.0.0\r\n", "a=rtcp:9 IN IP4 0.0.0.0\r\n", "a=ice-ufrag:", ice.ufrag, "\r\n",
               "a=ice-pwd:", ice.password, "\r\n", "a=ice-options:trickle\r\n",
               "a=fingerprint:", certificate_.SHA256Fingerprint().String(), "\r\n",
               options_.setupActive ? "a=setup:active\r\n" : "a=setup:actpass\r\n", "a=mid:0\r\n",
               options_.sendVideo ? "a=sendrecv\r\n" : "a=recvonly\r\n", "a=rtcp-mux\r\n", "a=rtcp-rsize\r\n",
               "a=rtpmap:102 H264/90000\r\n", "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n",
               "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n");
  // The video section's own lines, before any other section.
  if (options_.sendVideo) {
    offer_ += Cat("a=rtcp-fb:102 transport-cc\r\n", "a=extmap:", int{kTransportCCExtension},
                  " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
                  "a=msid:camera camera0\r\n", "a=ssrc:", kSSRC, " cname:offerer\r\n");
  }
  if (options_.playoutDelayExtension) {
    offer_ += Cat("a=extmap:", int{*options_.playoutDelayExtension},
                  " http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n");
  }
  if (options_.dataChannel) {
    const std::string bundle = "a=group:BUNDLE 0\r\n";
    // The search text must equal the BUNDLE line built above: were it not found, replace would
    // throw std::out_of_range.
    offer_.replace(offer_.find(bundle), bundle.size(), "a=group:BUNDLE 0 1\r\n");
    offer_ += Cat("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "c=IN IP4 0.0.0.0\r\n",
                  "a=ice-ufrag:", ice.ufrag, "\r\n", "a=ice-pwd:", ice.password, "\r\n",
                  "a=ice-options:trickle\r\n", "a=fingerprint:", certificate_.SHA256Fingerprint().String(), "\r\n",
                  options_.setupActive ? "a=setup:active\r\n" : "a=setup:actpass\r\n", "a=mid:1\r\n",
                  "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n");
    // A null sctp_ is how the other methods recognise an offer without a data-channel section.
    sctp_ = std::make_unique<sctp::SCTPTransport>();
  }
}

Result<sctp::ChannelID> OffererCore::OpenChannel(const std::string& label, SteadyTime now) {
  if (!sctp_) return Error::New("offerer: no data-channel section");
  Result<sctp::ChannelID> id = sctp_->CreateChannel(label, {});
  // Before SetAnswer there is no DTLS transport and flush stops short of SCTP, so whatever SCTP
  // has queued waits there.
  flush(now);
  return id;
}

Error OffererCore::SendOnChannel(sctp::ChannelID id, const std::vector<uint8_t>& data, bool binary, SteadyTime now) {
  if (!sctp_) return Error::New("offerer: no data-channel section");
  Error err = sctp_->Send(id, data, binary);
  flush(now);
  return err;
}

void OffererCore::CloseChannel(sctp::ChannelID id, SteadyTime now) {
  if (sctp_) sctp_->CloseChannel(id);
  flush(now);
}

std::optional<uint16_t> OffererCore::StreamIDOf(sctp::ChannelID id) const {
  return sctp_ ? sctp_->Mux().StreamID(id) : std::nullopt;
}

ice::ICECandidateInit OffererCore::Candidate() const {
  // Built from host_ alone, so it does not depend on StartGathering having run.
  return {Cat("candidate:1 1 udp 2130706431 ", host_.IPString(), " ", host_.port(), " typ host"), "0", 0, std::nullopt};
}

void OffererCore::StartGathering(SteadyTime now) {
  agent_->StartGathering({host_}, {}, now);
  flush(now);
}

Error OffererCore::SetAnswer(const std::string& sdp, SteadyTime now) {
  // Everything that can fail is done before any member changes, so a refused answer leaves dtls_
  // and the agent's remote credentials as they were.
  const std::optional<std::string> ufrag = attribute(sdp, "ice-ufrag");
  const std::optional<std::string> pwd = attribute(sdp, "ice-pwd");
  const std::optional<std::string> fingerprint = attribute(sdp, "fingerprint");
  if (!ufrag || !pwd || !fingerprint) return Error::New("offerer: the answer lacks ICE credentials or a fingerprint");
  Result<dtls::Fingerprint> fp = dtls::Fingerprint::Parse(*fingerprint);
  if (!fp) return fp.error();
  const std::optional<std::string> setup = attribute(sdp, "setup");
  const bool weAreClient = setup && *setup == "passive";
  // An active offer needs "passive" in the answer. An actpass offer refuses "passive", because
  // this side then means to be the server; a missing a=setup counts as not passive.
  if (options_.setupActive != weAreClient) {
    return Error::New(Cat("offerer: the answer's a=setup:", setup.value_or("(none)"), " does not fit our offer"));
  }
  dtls::DTLSConfig config;
  config.role = weAreClient ? dtls::DTLSRole::Client : dtls::DTLSRole::Server;
  config.remoteFingerprint = *fp;
  Result<std::unique_ptr<dtls::DTLSTransport>> transport = dtls::DTLSTransport::Create(config, certificate_);
  if (!transport) return transport.error();
  dtls_ = std::move(transport.value());
  agent_->SetRemoteCredentials(*ufrag, *pwd, now);
  // A server listens at once; a client speaks once ICE has a pair.
  if (!weAreClient || selected_) startDTLS(now);
  flush(now);
  return {};
}

void OffererCore::startDTLS(SteadyTime now) {
  // Reached from both SetAnswer and flush, so a repeated call must do nothing. Without a transport
  // it returns before setting the flag, and a later call can still start DTLS.
  if (dtlsStarted_ || !dtls_) return;
  dtlsStarted_ = true;
  (void)dtls_->Start(now);
}

void OffererCore::AddRemoteCandidate(const ice::Candidate& candidate, SteadyTime now) {
  agent_->AddRemoteCandidate(candidate, now);
  flush(now);
}

Error OffererCore::SendRTCP(std::vector<rtcp::RTCPPacket> packets, SteadyTime now) {
  if (!srtp_) return Error::New("offerer: no SRTP session yet");
  rtp::Bytes plain = rtcp::SerializeCompound(packets);
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  // Protection rewrites bytes in place, and the Error tests true on failure, so nothing
  // unprotected is ever queued.
  if (Error err = srtp_->ProtectRTCP(bytes)) return err;
  send(std::move(bytes));
  (void)now;
  return {};
}

Error OffererCore::SendRTP(const rtp::RTPPacket& packet) {
  if (!srtp_) return Error::New("offerer: no SRTP session yet");
  rtp::Bytes plain = packet.Serialize();
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  if (Error err = srtp_->ProtectRTP(bytes)) return err;
  // Goes straight to the transmit queue; no flush is needed because no other layer changed.
  send(std::move(bytes));
  return {};
}

void OffererCore::CloseDTLS(SteadyTime now) {
  if (dtls_) dtls_->Close();
  flush(now);
}

void OffererCore::HandleDatagram(const net::Datagram& d, SteadyTime now) {
  const std::span<const uint8_t> bytes(d.bytes);
  agent_->HandleReceive(ice::Receive{d.local, d.remote, bytes, now});
  if (!stun::IsSTUN(bytes)) {
    if (isDTLS(bytes) && dtls_) {
      // Must be set before the flush below, which sends the handshake replies and may have no
      // selected pair yet.
      dtlsPeer_ = {d.local, d.remote};
      dtls_->HandleInput(bytes, now);
    } else if (isMedia(bytes)) {
      handleMedia(bytes);
    }
  }
  flush(now);
}

void OffererCore::handleMedia(std::span<const uint8_t> bytes) {
  // Counted before the early return, so countOnly mode and media that arrives before the SRTP keys
  // still show up in the totals.
  ++observed_.datagrams;
  observed_.bytes += bytes.size();
  if (options_.countOnly || !srtp_) return;
  std::vector<uint8_t> packet(bytes.begin(), bytes.end());
  // Unprotecting overwrites packet, so the bytes as received are copied first.
  const std::vector<uint8_t> protectedBytes = packet;
  if (isRTCP(bytes)) {
    Result<std::vector<rtcp::RTCPPacket>> parsed =
        srtp_->UnprotectRTCP(packet) ? Result<std::vector<rtcp::RTCPPacket>>(Error::New("unprotect"))
                                     : rtcp::ParseCompound(packet);
    // An Error from UnprotectRTCP tests true, hence the failure branch comes first above. A
    // compound that decrypts but does not parse also counts as an unprotect failure.
    if (parsed) {
      observed_.rtcp.push_back(std::move(parsed.value()));
    } else {
      ++observed_.unprotectFailures;
    }
  } else if (loseIndex_ && rtpSeen_++ == *loseIndex_) {
    // rtpSeen_ advances only while loseIndex_ is set, so the index counts from the LoseRTPAt call:
    // with 1, the next packet compares 0 and is kept, the one after matches. Skipping the
    // unprotect keeps it out of SRTP's replay check, so the identical bytes resent after a NACK
    // are still accepted.
    observed_.lost = protectedBytes;
  } else {
    Result<rtp::RTPPacket> parsed =
        srtp_->UnprotectRTP(packet) ? Result<rtp::RTPPacket>(Error::New("unprotect")) : rtp::RTPPacket::Parse(packet);
    if (parsed) {
      observed_.rtp.push_back(std::move(parsed.value()));
      // Pushed together with rtp, so the same index in both vectors means the same packet.
      observed_.srtp.push_back(protectedBytes);
    } else {
      ++observed_.unprotectFailures;
    }
  }
}

void OffererCore::HandleTimeout(SteadyTime now) {
  agent_->HandleTimeout(now);
  if (dtls_ && dtlsStarted_) dtls_->HandleTimeout(now);
  if (sctp_) sctp_->HandleTimeout(now);
  flush(now);
}

SteadyTime OffererCore::PollTimeout() const {
  SteadyTime next = agent_->PollTimeout();
  // The same condition as in HandleTimeout; otherwise the driver could wake for a deadline that
  // nothing there serves.
  if (dtls_ && dtlsStarted_) {
    if (std::optional<SteadyTime> t = dtls_->PollTimeout()) next = std::min(next, *t);
  }
  if (sctp_) {
    if (std::optional<SteadyTime> t = sctp_->PollTimeout()) next = std::min(next, *t);
  }
  return next;
}

std::optional<ice::Transmit> OffererCore::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  ice::Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

void OffererCore::send(std::vector<uint8_t> bytes) {
  // The selected pair takes precedence over the address DTLS came from. With neither known, the
  // bytes are dropped.
  if (selected_) {
    transmits_.push_back({selected_->localAddress, selected_->remoteAddress, std::move(bytes)});
  } else if (dtlsPeer_) {
    transmits_.push_back({dtlsPeer_->first, dtlsPeer_->second, std::move(bytes)});
  }
}

void OffererCore::flush(SteadyTime now) {
  while (std::optional<ice::Transmit> t = agent_->PollTransmit()) transmits_.push_back(std::move(*t));
  // Handled before the DTLS output, so a pair selected in this pass already addresses the packets
  // sent below.
  while (std::optional<ice::Event> e = agent_->PollEvent()) {
    if (const auto* s = std::get_if<ice::StateChangeEvent>(&*e)) {
      observed_.iceState = s->state;
    } else if (const auto* p = std::get_if<ice::SelectedPairChangedEvent>(&*e)) {
      selected_ = p->pair;
      // Starts a client whose answer came before the pair; SetAnswer covers the opposite order.
      // The first handshake message is then drained by the loop below.
      if (dtls_ && dtls_->Role() == dtls::DTLSRole::Client) startDTLS(now);
    }
  }
  if (!dtls_) return;
  while (std::optional<std::vector<uint8_t>> out = dtls_->PollTransmit()) {
    // A server answers where the handshake came from; a client speaks on
    // the selected pair.
    send(std::move(*out));
  }
  while (std::optional<dtls::DTLSEvent> e = dtls_->PollEvent()) {
    if (const auto* app = std::get_if<dtls::DTLSApplicationData>(&*e)) {
      if (sctp_) sctp_->HandlePacket(app->data, now);
      continue;
    }
    const auto* change = std::get_if<dtls::DTLSStateChange>(&*e);
    if (!change) continue;
    // SCTP runs inside DTLS, so it can start only now; its role follows the DTLS role.
    if (change->state == dtls::DTLSState::Connected && sctp_) {
      sctp::SCTPTransportConfig config;
      config.role = dtls_->Role();
      config.remoteMaxMessageSize = 262144;
      (void)sctp_->Start(config, now);
    }
    if (change->state == dtls::DTLSState::Connected) {
      if (const auto& keys = dtls_->SRTPKeys()) {
        if (Result<std::unique_ptr<srtp::SRTPSession>> s =
                srtp::SRTPSession::Create(keys->profile, keys->Local(), keys->Remote())) {
          srtp_ = std::move(s.value());
        }
      }
    }
    // Connected is reported only if an SRTP session exists: a handshake that yields no usable keys
    // shows as Failed. Other states pass through unchanged.
    observed_.dtlsState =
        srtp_ || change->state != dtls::DTLSState::Connected ? change->state : dtls::DTLSState::Failed;
  }
  // Last, so that SCTP's replies to data handled above leave in the same pass.
  flushSCTP(now);
}

void OffererCore::flushSCTP(SteadyTime now) {
  // The code below uses dtls_ unchecked; flush, the sole caller, has already returned if it is
  // null.
  if (!sctp_) return;
  bool sent = false;
  while (std::optional<sctp::Bytes> packet = sctp_->PollTransmit()) sent |= dtls_->Send(*packet).IsNil();
  // flush drained DTLS before these packets were handed over, so their encrypted records need a
  // second drain.
  if (sent) {
    while (std::optional<std::vector<uint8_t>> out = dtls_->PollTransmit()) send(std::move(*out));
  }
  while (std::optional<sctp::SCTPEvent> e = sctp_->PollEvent()) {
    if (auto* r = std::get_if<sctp::RemoteChannelEvent>(&*e)) {
      observed_.remoteChannels.push_back(*r);
    } else if (auto* o = std::get_if<sctp::ChannelOpenEvent>(&*e)) {
      observed_.openedChannels.push_back(o->id);
    } else if (auto* m = std::get_if<sctp::ChannelMessageEvent>(&*e)) {
      observed_.messages.push_back(std::move(*m));
    } else if (auto* c = std::get_if<sctp::ChannelClosedEvent>(&*e)) {
      observed_.closedChannels.push_back(c->id);
    } else if (auto* st = std::get_if<sctp::SCTPStateEvent>(&*e)) {
      // Follows the latest event, so it can return to false.
      observed_.sctpConnected = st->connected;
    }
  }
  (void)now;
}

}  // namespace tavrin::rtc::testing
