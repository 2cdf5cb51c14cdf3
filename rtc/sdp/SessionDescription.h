// The model of an SDP session description (RFC 8866) as WebRTC uses it:
// typed fields for what negotiation reads or writes, the rest kept as plain
// attributes so that nothing is lost. ParseSDP (SDPParser.h) fills it from
// text and WriteSDP (SDPWriter.h) turns it back into text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/api/RTPCodecParameters.h"
#include "rtc/dtls/Fingerprint.h"

namespace tavrin::rtc::sdp {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view DirectionName(Direction d);  // "sendrecv", ...
std::optional<Direction> ParseDirection(std::string_view name);
// The direction seen from the other end: sendonly <-> recvonly.
Direction Reverse(Direction d);

// a=setup (RFC 8842/4145).
enum class SetupRole { ActPass, Active, Passive, HoldConn };
std::string_view SetupRoleName(SetupRole r);
std::optional<SetupRole> ParseSetupRole(std::string_view name);

// a=fingerprint (RFC 8122 §5): hash name in lower case and the digest.
// a=fingerprint (RFC 8122): the DTLS layer's record, so that what the SDP
// carries is what the handshake checks.
using Fingerprint = dtls::Fingerprint;

struct ICECredentials {
  std::string Ufrag;
  std::string Pwd;

  bool Empty() const { return Ufrag.empty() && Pwd.empty(); }
  bool operator==(const ICECredentials&) const = default;
};

// c= line.
struct Connection {
  std::string NetType = "IN";
  std::string AddrType = "IP4";
  std::string Address = "0.0.0.0";  // may carry "/ttl" for multicast; kept as written

  bool operator==(const Connection&) const = default;
};

// o= line. The session id is kept as text: browsers write 64-bit values and
// some other offerers write numbers that do not fit.
struct Origin {
  std::string Username = "-";
  std::string SessionID = "0";
  uint64_t SessionVersion = 0;
  std::string NetType = "IN";
  std::string AddrType = "IP4";
  std::string Address = "0.0.0.0";

  bool operator==(const Origin&) const = default;
};

// An attribute the model has no field for, kept as written.
struct Attribute {
  std::string Key;
  std::string Value;
  bool HasValue = false;  // "a=key:value" rather than "a=key"

  bool operator==(const Attribute&) const = default;
};

// One payload type of an RTP m= line: a=rtpmap, a=fmtp and its a=rtcp-fb.
struct MediaFormat {
  uint8_t PayloadType = 0;
  std::string EncodingName;  // as written: "H264", "VP8", "rtx"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;  // 0 when the rtpmap has none
  std::string Fmtp;       // parameters after the payload type, "" without a=fmtp
  std::vector<RTCPFeedback> Feedback;

  bool operator==(const MediaFormat&) const = default;
};

// a=extmap (RFC 8285).
struct ExtMap {
  int ID = 0;
  std::optional<Direction> Dir;
  std::string URI;
  std::string Attributes;  // extension attributes after the URI, if any

  bool operator==(const ExtMap&) const = default;
};

// a=ssrc:<ssrc> <attribute>[:<value>] (RFC 5576).
struct SSRCAttribute {
  uint32_t SSRC = 0;
  std::string Attribute;  // "cname", "msid", "label", ...
  std::string Value;

  bool operator==(const SSRCAttribute&) const = default;
};

struct SSRCGroup {
  std::string Semantics;  // "FID", "SIM", "FEC-FR"
  std::vector<uint32_t> SSRCs;

  bool operator==(const SSRCGroup&) const = default;
};

// a=msid (RFC 8830): stream id and, optionally, track id.
struct MSID {
  std::string StreamID;
  std::string TrackID;

  bool operator==(const MSID&) const = default;
};

struct Group {
  std::string Semantics;  // "BUNDLE"
  std::vector<std::string> MIDs;

  bool operator==(const Group&) const = default;
};

struct MediaDescription {
  std::string Kind;  // "video", "audio", "application", ...
  uint16_t Port = 9;
  std::string Protocol;              // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> Formats;  // fmt tokens of the m= line, in order
  std::optional<Connection> Conn;

  std::string MID;
  ICECredentials ICE;  // empty when the section has none of its own
  std::vector<std::string> ICEOptions;
  std::vector<Fingerprint> Fingerprints;
  std::optional<SetupRole> Setup;
  std::optional<Direction> Dir;  // absent: the session's, else sendrecv
  bool RTCPMux = false;
  bool RTCPReducedSize = false;
  bool BundleOnly = false;

  std::vector<MediaFormat> RTPFormats;  // formats with an a=rtpmap, in m= line order
  std::vector<ExtMap> Extensions;
  std::vector<MSID> MSIDs;
  std::vector<SSRCGroup> SSRCGroups;
  std::vector<SSRCAttribute> SSRCs;

  std::vector<std::string> Candidates;  // "candidate:..." texts, as written
  bool EndOfCandidates = false;

  std::optional<uint16_t> SCTPPort;
  std::optional<uint64_t> MaxMessageSize;

  std::vector<Attribute> OtherAttributes;

  // Port 0 without a=bundle-only: the section is disabled (RFC 3264 §6, RFC 8843 §6).
  bool Rejected() const { return Port == 0 && !BundleOnly; }
  bool IsRTP() const;  // protocol contains "RTP/"
  const MediaFormat* FindFormat(uint8_t payloadType) const;

  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
  Origin Orig;
  std::string SessionName = "-";
  std::optional<Connection> Conn;
  std::vector<Group> Groups;

  // Session-level defaults for the media sections (RFC 8839, RFC 8122, RFC 8842).
  ICECredentials ICE;
  std::vector<std::string> ICEOptions;
  std::vector<Fingerprint> Fingerprints;
  std::optional<SetupRole> Setup;
  std::optional<Direction> Dir;
  bool ExtmapAllowMixed = false;
  std::optional<std::string> MSIDSemantic;  // value after "a=msid-semantic:", trimmed

  std::vector<Attribute> OtherAttributes;
  std::vector<MediaDescription> Media;

  // The first a=group:BUNDLE, if any.
  const Group* BundleGroup() const;
  // Index of the media section with this mid.
  std::optional<size_t> FindMID(std::string_view mid) const;

  // Values of a section with the session level as fallback.
  const ICECredentials& EffectiveICE(size_t index) const;
  const std::vector<Fingerprint>& EffectiveFingerprints(size_t index) const;
  std::optional<SetupRole> EffectiveSetup(size_t index) const;
  Direction EffectiveDirection(size_t index) const;

  // The section whose transport carries everything: the first mid of the
  // BUNDLE group that names a section that is not rejected (the tagged
  // section of RFC 8843 §7), else the first section that is not rejected.
  std::optional<size_t> TransportIndex() const;

  bool operator==(const SessionDescription&) const = default;
};

}  // namespace tavrin::rtc::sdp
