// DTLSTransport: DTLS 1.2 with the use_srtp extension (RFC 5764) over
// OpenSSL, sans-I/O. Datagrams and the current time go in; datagrams to send,
// events and the next retransmission deadline come out. The owner carries the
// datagrams over the ICE-selected pair and calls HandleTimeout when
// PollTimeout's deadline passes.
//
// Authentication: the peer's certificate is self-signed, so the only thing
// tying it to the viewer is the fingerprint in the signalled offer. It is
// checked while the peer's Certificate message is processed (RFC 8122 §5,
// RFC 5763 §5), so a mismatch aborts the handshake with a bad_certificate
// alert before any key is exported, and the transport fails.
//
// On success the negotiated SRTP profile and the exported master keys are
// available from SRTPKeys(); application data (for SCTP) flows with Send and
// DTLSApplicationData events.
//
// Time: OpenSSL 3.0 times DTLS retransmissions with the system clock and
// offers no way to inject one. The `now` given here only schedules
// PollTimeout; the retransmission itself happens once OpenSSL's own clock
// agrees that the timer expired. Production passes the steady clock, which
// runs in step with it (a step of the wall clock can delay one
// retransmission; HandleTimeout then reschedules from what OpenSSL says is
// left).
//
// Thread: one thread drives a transport (the peer connection's network
// thread); debug builds assert it. Not copyable or movable: OpenSSL holds a
// pointer to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/Error.h"
#include "common/Result.h"
#include "common/Time.h"
#include "rtc/dtls/Certificate.h"
#include "rtc/dtls/Fingerprint.h"
#include "rtc/dtls/detail/OpenSSLHandles.h"
#include "rtc/srtp/SRTPProfile.h"

namespace tavrin::rtc::dtls {

// The side we take, from a=setup (RFC 5763 §5): "active" is the client.
enum class DTLSRole { Client, Server };

enum class DTLSState { New, Connecting, Connected, Failed, Closed };
// "new", "connecting", "connected", "failed", "closed" (W3C RTCDtlsTransportState).
std::string_view DTLSStateName(DTLSState state);

struct DTLSConfig {
  DTLSRole role = DTLSRole::Client;
  // From the offer's a=fingerprint; required. Any hash Fingerprint parses.
  Fingerprint remoteFingerprint;
  // Our preference order. As server, the first one the client also offers
  // wins; as client, the server chooses among these.
  std::vector<srtp::SRTPProfile> srtpProfiles{srtp::SRTPProfile::AEAD_AES_128_GCM,
                                              srtp::SRTPProfile::AES_CM_128_HMAC_SHA1_80};
  // Largest datagram we send; 1200 fits every path ICE may select.
  size_t mtu = 1200;
  // First handshake retransmission timeout, doubled on each expiry up to
  // 60 s (RFC 6347 §4.2.4.1).
  std::chrono::microseconds initialRetransmitTimeout{std::chrono::seconds(1)};
};

// The SRTP master keys exported from the handshake (RFC 5764 §4.2).
struct DTLSSRTPKeys {
  srtp::SRTPProfile profile;
  DTLSRole role;               // ours
  srtp::SRTPMasterKey client;  // client_write_SRTP_master_key and salt
  srtp::SRTPMasterKey server;  // server_write_SRTP_master_key and salt

  // Each side protects what it sends with the key of its own role.
  const srtp::SRTPMasterKey& Local() const { return role == DTLSRole::Client ? client : server; }
  const srtp::SRTPMasterKey& Remote() const { return role == DTLSRole::Client ? server : client; }
};

struct DTLSStateChange {
  DTLSState state;
  Error error;  // why, when state is Failed
};
struct DTLSApplicationData {
  std::vector<uint8_t> data;
};
using DTLSEvent = std::variant<DTLSStateChange, DTLSApplicationData>;

class DTLSTransport {
 public:
  // Fails on an invalid configuration (no remote fingerprint, no SRTP
  // profile, an MTU OpenSSL refuses) or when OpenSSL cannot set up.
  static Result<std::unique_ptr<DTLSTransport>> Create(const DTLSConfig& config,
                                                       const Certificate& certificate);
  ~DTLSTransport();
  DTLSTransport(const DTLSTransport&) = delete;
  DTLSTransport& operator=(const DTLSTransport&) = delete;

  // Begins the handshake: the client sends its ClientHello, the server waits.
  // Datagrams that arrived before Start are processed now. Fails only when
  // called a second time.
  Error Start(SteadyTime now);
  // One received datagram (first byte 20..63, RFC 7983). Malformed records are
  // dropped as DTLS requires; a fatal alert or failed handshake fails the
  // transport.
  void HandleInput(std::span<const uint8_t> datagram, SteadyTime now);
  // Retransmits the last flight if the handshake timer has expired.
  void HandleTimeout(SteadyTime now);
  // Sends application data as one record; only while connected.
  Error Send(std::span<const uint8_t> data);
  // Sends close_notify when connected and moves to Closed. Idempotent.
  void Close();

  std::optional<std::vector<uint8_t>> PollTransmit();
  std::optional<DTLSEvent> PollEvent();
  // When HandleTimeout is next due; none outside the handshake.
  std::optional<SteadyTime> PollTimeout() const { return deadline_; }

  DTLSState State() const { return state_; }
  DTLSRole Role() const { return config_.role; }
  // Set once connected.
  const std::optional<DTLSSRTPKeys>& SRTPKeys() const { return keys_; }

 private:
  DTLSTransport(const DTLSConfig& config, detail::SSLCtxPtr ctx);
  Error init();
  void assertThread();

  void advance(SteadyTime now);
  void readApplicationData();
  void onHandshakeDone();
  Error exportKeys();
  Error checkPeerFingerprint(const X509* cert) const;
  void updateDeadline(SteadyTime now);
  void setState(DTLSState state, Error error = Error());
  void fail(const Error& error);

  // OpenSSL callbacks; they find the transport through SSL app data.
  static int verifyCallback(int preverifyOK, X509_STORE_CTX* store) noexcept;
  static unsigned int timerCallback(SSL* ssl, unsigned int previousUs) noexcept;

  static constexpr size_t kMaxEarlyDatagrams = 16;

  DTLSConfig config_;
  detail::SSLCtxPtr ctx_;
  detail::SSLPtr ssl_;    // owns both BIOs
  BIO* input_ = nullptr;  // memory BIO: one received datagram at a time

  DTLSState state_ = DTLSState::New;
  std::optional<SteadyTime> deadline_;
  std::optional<DTLSSRTPKeys> keys_;
  Error verifyError_;                           // set by verifyCallback on a fingerprint mismatch
  std::deque<std::vector<uint8_t>> transmits_;  // filled by the output BIO
  std::deque<DTLSEvent> events_;
  std::vector<std::vector<uint8_t>> earlyDatagrams_;  // received before Start
  std::vector<uint8_t> readBuffer_;
#ifndef NDEBUG
  std::thread::id thread_;
#endif
};

}  // namespace tavrin::rtc::dtls
