// Writes our answer to a remote offer (RFC 8829 §5.3.1, RFC 8843 §7.3).
//
// We are a sending answerer with one transport: every accepted section is
// bundled onto it, video sections get exactly one codec (the first
// registered codec the offer can receive, carrying the offer's payload type
// for it) and receive what the viewer offers to send on them, sections we
// cannot serve are rejected with port 0, and data channel sections are
// accepted (the first usable one) when the caller serves data channels. The
// answer is a pure function of
// its inputs: the caller supplies identifiers, credentials and the
// fingerprint, so no randomness or clock hides in here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/api/CodecRegistry.h"
#include "rtc/sdp/RemoteDescription.h"
#include "rtc/sdp/SessionDescription.h"

namespace tavrin::rtc::sdp {

// The local track as the answer announces it (a=msid, a=ssrc).
struct LocalTrack {
  std::string TrackID = "video";
  std::string StreamID = "screen";
  uint32_t SSRC = 0;
  std::string CNAME;
};

// One side's data-channel parameters (RFC 8841): the SCTP port and the
// largest message it accepts (0: no limit).
struct SCTPParameters {
  uint16_t Port = 5000;
  uint64_t MaxMessageSize = 262144;
  bool operator==(const SCTPParameters&) const = default;
};

struct AnswerOptions {
  ICECredentials ICE;
  Fingerprint LocalFingerprint;  // of our DTLS certificate, normally sha-256
  // Our DTLS role; unset: the one the offer leaves (actpass or passive ->
  // active, active -> passive).
  std::optional<SetupRole> Setup;
  std::optional<LocalTrack> Track;  // sent on the first video section able to receive it
  // Ours when we serve data channels; unset declines every application
  // section.
  std::optional<SCTPParameters> SCTP;
  std::string SessionID = "0";      // o= line; a random 62-bit number from the caller
  uint64_t SessionVersion = 1;
};

// What was agreed for one offered section.
struct NegotiatedMedia {
  std::string MID;
  std::string Kind;
  bool Accepted = false;
  std::optional<RTPCodecParameters> Codec;  // PayloadType is the offer's
  std::vector<ExtMap> Extensions;           // with the offer's ids
  Direction Dir = Direction::Inactive;
  bool CarriesTrack = false;
  bool IsApplication = false;  // an accepted data-channel section
  // For that section: the offer's parameters, defaults filled in (port 5000,
  // 65536 bytes: RFC 8841 §5.2, §6.1).
  std::optional<SCTPParameters> RemoteSCTP;
};

struct Answer {
  SessionDescription Description;
  std::vector<NegotiatedMedia> Media;  // one per offered section, in order
  // The offer's ICE credentials, fingerprints, setup role and candidates for
  // the transport we use: those of the section our BUNDLE group tags, since
  // an offerer that gathered per section (aiortc) moves everything onto
  // that section's transport once the answer bundles; the offer's own tag
  // when that section has no credentials or nothing was accepted.
  RemoteTransport Remote;
  // Our a=setup: active makes us the DTLS client, passive the server.
  SetupRole Setup = SetupRole::Active;
};

// Fails when the offer's DTLS role leaves none for us (holdconn, or a role
// forced through the options that does not fit); the offer is expected to have passed ValidateRemoteDescription.
Result<Answer> CreateAnswer(const SessionDescription& offer, const CodecRegistry& codecs, const AnswerOptions& options);

}  // namespace tavrin::rtc::sdp
