// SRTPSession: SRTP/SRTCP protection for one DTLS-SRTP association, on top
// of libsrtp2.
//
// Outbound packets are protected with our own master key, inbound ones
// checked with the peer's (RFC 5764 §4.2: each side writes with the key of
// its DTLS role). Buffers are protected in place: the vector grows by the
// authentication tag on protect and shrinks on unprotect.
//
// Outbound repeats of a sequence number are allowed so that the NACK
// responder can resend a packet exactly as it first went out; the inbound
// replay window spans 1024 packets, the depth of the retransmission history.
//
// Thread: not thread-safe. libsrtp2 contexts keep per-stream counters, so the
// owner serialises every call (the peer connection's media lock).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/Error.h"
#include "common/Result.h"
#include "rtc/srtp/SRTPProfile.h"

namespace tavrin::rtc::srtp {

// Sets up libsrtp2's process-wide state once (its crypto kernel runs self
// tests, and its NSS backend initialises: tens of milliseconds). Create does
// it on first use; a peer connection does it when it is made, so that the
// cost falls on start-up rather than between the DTLS handshake and the
// first media packet. Later calls return the first outcome.
Error InitializeLibrary();

class SRTPSession {
 public:
  // Replay window of the inbound RTP streams, in packets (libsrtp2 accepts
  // 64 .. 2^15 - 1).
  static constexpr unsigned long kReplayWindow = 1024;

  // Keys must have the profile's lengths (SRTPKeyLength, SRTPSaltLength).
  static Result<std::unique_ptr<SRTPSession>> Create(SRTPProfile profile, const SRTPMasterKey& local,
                                                     const SRTPMasterKey& remote);
  ~SRTPSession();
  SRTPSession(const SRTPSession&) = delete;
  SRTPSession& operator=(const SRTPSession&) = delete;

  SRTPProfile Profile() const { return profile_; }

  // packet holds one whole RTP or RTCP packet; on success it holds the
  // protected (or recovered) packet. On failure its size is restored but its
  // bytes may not be: AES-GCM decrypts in place before the tag is checked.
  Error ProtectRTP(std::vector<uint8_t>& packet);
  Error ProtectRTCP(std::vector<uint8_t>& packet);
  Error UnprotectRTP(std::vector<uint8_t>& packet);
  Error UnprotectRTCP(std::vector<uint8_t>& packet);

 private:
  struct Context;  // wraps srtp_t, which srtp.h defines as a pointer
  SRTPSession(SRTPProfile profile, std::unique_ptr<Context> outbound, std::unique_ptr<Context> inbound);
  static Result<std::unique_ptr<Context>> createContext(SRTPProfile profile, const SRTPMasterKey& master,
                                                        bool outbound);

  SRTPProfile profile_;
  std::unique_ptr<Context> outbound_;  // one ssrc_any_outbound template
  std::unique_ptr<Context> inbound_;   // one ssrc_any_inbound template
};

}  // namespace tavrin::rtc::srtp
