// The one BUNDLE transport of a peer connection: the ICE agent, DTLS over
// the pair ICE selects, and the SRTP session DTLS keys. Sans-I/O: datagrams
// and time come in, datagrams to send and events go out.
//
// What arrives is told apart by its first byte (RFC 7983 §7): STUN goes to
// ICE from any address (that is how checks arrive); the rest only from an
// address ICE has checked, else it is dropped and counted. DTLS records go
// to DTLS (application records to the application-data sink), SRTP and
// SRTCP are unprotected and surfaced as events. Everything
// sent after ICE has chosen a pair (DTLS, SRTP, SRTCP) leaves through
// SendOnSelectedPair, the one place that knows how the pair is reached.
//
// Threads: one thread drives it (the peer connection's socket thread, or a
// test); nothing locks.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "common/Error.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/dtls/DTLSTransport.h"
#include "rtc/ice/ICEAgent.h"
#include "rtc/net/UDPSocket.h"
#include "rtc/srtp/SRTPSession.h"

namespace tavrin::rtc::pc {

// A decrypted RTP packet from the viewer.
struct IncomingRTP {
  std::vector<uint8_t> packet;
};
// A decrypted RTCP compound from the viewer.
struct IncomingRTCP {
  std::vector<uint8_t> compound;
};
struct DTLSStateChanged {
  dtls::DTLSState state;
};
using TransportEvent = std::variant<ice::Event, DTLSStateChanged, IncomingRTP, IncomingRTCP>;

class Transport {
 public:
  // Decrypted DTLS application records (the data-channel transport's input).
  using ApplicationDataSink = std::function<void(std::span<const uint8_t> record, SteadyTime now)>;

  struct Config {
    ice::ICEAgentConfig ice;
    // Drops this share of outgoing SRTP packets after protection (tests of
    // the viewer's NACKs); 0 in production.
    int dropOutgoingPercent = 0;
    // Drops this share of incoming SRTP packets before unprotection (tests
    // of our NACKs); 0 in production.
    int dropIncomingPercent = 0;
    uint32_t dropSeed = 0;
  };

  Transport(Config config, const dtls::Certificate& certificate);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  ice::ICEAgent& Agent() { return *agent_; }
  const ice::ICEAgent& Agent() const { return *agent_; }

  // Once negotiation has agreed on our DTLS role and the offer's
  // fingerprint. DTLS starts as soon as ICE has selected a pair.
  Error SetupDTLS(dtls::DTLSRole role, const dtls::Fingerprint& remoteFingerprint, SteadyTime now);
  void SetApplicationDataSink(ApplicationDataSink sink) { appSink_ = std::move(sink); }
  // One DTLS application record; fails unless DTLS is connected.
  Error SendApplicationData(std::span<const uint8_t> data, SteadyTime now);

  // Protects and sends; false when there is no SRTP session or pair yet
  // (the packet is lost, as on the wire).
  bool SendRTP(std::span<const uint8_t> plain);
  bool SendRTCP(std::span<const uint8_t> plain);
  // The one way out once a pair is selected.
  bool SendOnSelectedPair(std::vector<uint8_t> bytes);

  // SRTP keys are in place and a pair is selected.
  bool MediaReady() const { return srtp_ != nullptr && selected_.has_value() && !closed_; }
  dtls::DTLSState DTLSState() const { return dtlsState_; }
  // Datagrams other than STUN dropped because ICE has not checked where
  // they came from.
  uint64_t UncheckedDrops() const { return uncheckedDrops_; }

  void HandleDatagram(const net::Datagram& datagram, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  // Sends close_notify and closes ICE. Idempotent.
  void Close(SteadyTime now);

  std::optional<ice::Transmit> PollTransmit();
  std::optional<TransportEvent> PollEvent();
  SteadyTime PollTimeout() const;

  // Pulls what ICE and DTLS produced after an input from outside (a
  // candidate, gathering): their datagrams and events join ours.
  void Pump(SteadyTime now);

 private:
  void pumpICE(SteadyTime now);
  void pumpDTLS(SteadyTime now);
  void startDTLS(SteadyTime now);
  void onDTLSConnected();
  void handleMedia(std::span<const uint8_t> bytes);

  std::unique_ptr<ice::ICEAgent> agent_;
  const dtls::Certificate& certificate_;
  std::unique_ptr<dtls::DTLSTransport> dtls_;
  bool dtlsStarted_ = false;
  dtls::DTLSState dtlsState_ = dtls::DTLSState::New;
  std::unique_ptr<srtp::SRTPSession> srtp_;
  std::optional<ice::SelectedPair> selected_;
  ApplicationDataSink appSink_;
  bool closed_ = false;
  uint64_t uncheckedDrops_ = 0;
  int dropOutgoingPercent_;
  int dropIncomingPercent_;
  std::minstd_rand dropRNG_;

  std::deque<ice::Transmit> transmits_;
  std::deque<TransportEvent> events_;
};

}  // namespace tavrin::rtc::pc
