#include "rtc/sdp/Answer.h"

#include <algorithm>

#include "common/Str.h"
#include "rtc/sdp/CodecMatch.h"

namespace tavrin::rtc::sdp {

namespace {

bool rolesFit(SetupRole ours, std::optional<SetupRole> theirs) {
  // RFC 4145 §4: an offer without a=setup is "active".
  const SetupRole remote = theirs.value_or(SetupRole::Active);
  if (remote == SetupRole::ActPass) return ours == SetupRole::Active || ours == SetupRole::Passive;
  if (remote == SetupRole::Passive) return ours == SetupRole::Active;
  if (remote == SetupRole::Active) return ours == SetupRole::Passive;
  return false;
}

// The role the offer leaves us (RFC 5763 §5, RFC 8842 §5.3): "active" (the
// DTLS client) unless the offerer insists on being active itself.
std::optional<SetupRole> roleFor(std::optional<SetupRole> theirs) {
  switch (theirs.value_or(SetupRole::Active)) {
    case SetupRole::ActPass:
    case SetupRole::Passive: return SetupRole::Active;
    case SetupRole::Active: return SetupRole::Passive;
    default: return std::nullopt;  // holdconn: no connection to make
  }
}

// The offered data-channel section's parameters, or nothing when it is not
// one we speak: the RFC 8841 form (UDP/DTLS/SCTP or TCP/DTLS/SCTP with the
// format webrtc-datachannel) or the older one still offered by some stacks
// (DTLS/SCTP with the port as format and a=sctpmap naming
// webrtc-datachannel).
struct OfferedSCTP {
  SCTPParameters params;
  bool legacy = false;
};
std::optional<OfferedSCTP> offeredSCTP(const MediaDescription& offered) {
  OfferedSCTP out;
  // RFC 8841 §6.1: no a=max-message-size means 64 KiB.
  out.params.MaxMessageSize = offered.MaxMessageSize.value_or(65536);
  const bool modern = offered.Protocol == "UDP/DTLS/SCTP" || offered.Protocol == "TCP/DTLS/SCTP";
  if (modern) {
    if (std::find(offered.Formats.begin(), offered.Formats.end(), "webrtc-datachannel") == offered.Formats.end()) {
      return std::nullopt;
    }
    out.params.Port = offered.SCTPPort.value_or(5000);  // RFC 8841 §5.2
    return out;
  }
  if (offered.Protocol != "DTLS/SCTP" || !offered.SCTPPort) return std::nullopt;
  bool named = false;
  for (const Attribute& a : offered.OtherAttributes) {
    named |= a.Key == "sctpmap" && a.Value.find("webrtc-datachannel") != std::string::npos;
  }
  if (!named) return std::nullopt;
  out.params.Port = *offered.SCTPPort;
  out.legacy = true;
  return out;
}

// Our data-channel section, in the form the offer used.
MediaDescription applicationSection(const MediaDescription& offered, const OfferedSCTP& theirs,
                                    const SCTPParameters& ours, const AnswerOptions& options) {
  MediaDescription m;
  m.Kind = "application";
  m.Port = 9;  // RFC 8829 §5.3.1 placeholder until a default candidate exists
  m.Protocol = offered.Protocol;
  m.Conn = Connection{};
  m.MID = offered.MID;
  m.ICE = options.ICE;
  m.ICEOptions = {"trickle"};
  m.Fingerprints = {options.LocalFingerprint};
  if (theirs.legacy) {
    m.Formats = {std::to_string(ours.Port)};
    m.OtherAttributes.push_back({"sctpmap", Cat(ours.Port, " webrtc-datachannel 65535"), true});
  } else {
    m.Formats = {"webrtc-datachannel"};
    m.SCTPPort = ours.Port;
  }
  m.MaxMessageSize = ours.MaxMessageSize;
  return m;
}

// Port 0 keeps the section in the answer so that positions still match the
// offer (RFC 3264 §6); the format list must not be empty, so it repeats the
// offer's first format. It still names our transport parameters: some
// offerers (aiortc) check ICE credentials and the DTLS role on every
// section, rejected ones included.
MediaDescription rejectedSection(const MediaDescription& offered, const AnswerOptions& options) {
  MediaDescription m;
  m.Kind = offered.Kind;
  m.Port = 0;
  m.Protocol = offered.Protocol;
  m.Formats = offered.Formats.empty() ? std::vector<std::string>{"0"} : std::vector<std::string>{offered.Formats[0]};
  m.Conn = Connection{};
  m.MID = offered.MID;
  m.ICE = options.ICE;
  m.Fingerprints = {options.LocalFingerprint};
  m.Setup = options.Setup;
  return m;
}

std::optional<RTPCodecType> rtpKind(const MediaDescription& m) {
  if (!m.IsRTP()) return std::nullopt;
  if (m.Kind == "video") return RTPCodecType::Video;
  if (m.Kind == "audio") return RTPCodecType::Audio;
  return std::nullopt;
}

}  // namespace

Result<Answer> CreateAnswer(const SessionDescription& offer, const CodecRegistry& codecs,
                            const AnswerOptions& options) {
  Answer answer;
  answer.Setup = options.Setup.value_or(SetupRole::Active);
  SessionDescription& desc = answer.Description;
  desc.Orig = Origin{"-", options.SessionID, options.SessionVersion, "IN", "IP4", "0.0.0.0"};
  desc.SessionName = "-";

  const Group* offeredBundle = offer.BundleGroup();
  std::vector<std::string> bundled;  // accepted mids
  bool trackPlaced = false;
  bool applicationPlaced = false;

  for (size_t i = 0; i < offer.Media.size(); ++i) {
    const MediaDescription& offered = offer.Media[i];
    NegotiatedMedia negotiated;
    negotiated.MID = offered.MID;
    negotiated.Kind = offered.Kind;

    // One transport: a section outside the offer's BUNDLE group would need
    // its own, and without a group only the first usable section gets it.
    const bool inBundle = offeredBundle != nullptr ? std::find(offeredBundle->MIDs.begin(), offeredBundle->MIDs.end(),
                                                               offered.MID) != offeredBundle->MIDs.end()
                                                   : bundled.empty();
    const auto kind = rtpKind(offered);
    std::optional<RTPCodecParameters> codec;
    if (!offered.Rejected() && inBundle && kind) codec = MatchCodec(codecs.Codecs(*kind), offered);
    if (!codec && !offered.Rejected() && inBundle && offered.Kind == "application" && options.SCTP &&
        !applicationPlaced) {
      // One SCTP association per peer connection: the first usable section
      // gets it, later ones are rejected.
      if (std::optional<OfferedSCTP> theirs = offeredSCTP(offered)) {
        negotiated.Accepted = true;
        negotiated.IsApplication = true;
        negotiated.RemoteSCTP = theirs->params;
        applicationPlaced = true;
        bundled.push_back(offered.MID);
        desc.Media.push_back(applicationSection(offered, *theirs, *options.SCTP, options));
        answer.Media.push_back(std::move(negotiated));
        continue;
      }
    }
    if (!codec) {
      desc.Media.push_back(rejectedSection(offered, options));
      answer.Media.push_back(std::move(negotiated));
      continue;
    }

    MediaDescription m;
    m.Kind = offered.Kind;
    m.Port = 9;  // RFC 8829 §5.3.1 placeholder until a default candidate exists
    m.Protocol = offered.Protocol;
    m.Formats = {std::to_string(codec->PayloadType)};
    m.Conn = Connection{};
    m.MID = offered.MID;
    m.ICE = options.ICE;
    m.ICEOptions = {"trickle"};
    m.Fingerprints = {options.LocalFingerprint};
    m.Setup = options.Setup;
    m.RTCPMux = true;  // one socket carries RTP and RTCP whatever the offer says
    m.RTPFormats.push_back(MediaFormat{codec->PayloadType, std::string(codec->EncodingName()), codec->ClockRate,
                                       *kind == RTPCodecType::Audio ? codec->Channels : uint16_t{0}, codec->SDPFmtpLine,
                                       codec->Feedback});

    const auto& registered = codecs.HeaderExtensions(*kind);
    for (const auto& ext : offered.Extensions) {
      if (std::find(registered.begin(), registered.end(), ext.URI) == registered.end()) continue;
      ExtMap ours{ext.ID, std::nullopt, ext.URI, ""};
      if (ext.Dir) ours.Dir = Reverse(*ext.Dir);
      m.Extensions.push_back(ours);
    }

    // RFC 8829 section 5.3.1: the answer's direction is the offer's,
    // reversed, narrowed to what we do. We send our track where the viewer
    // receives, and take what the viewer sends, so that the processors can
    // give feedback on it.
    const Direction offeredDir = offer.EffectiveDirection(i);
    const bool viewerReceives = offeredDir == Direction::RecvOnly || offeredDir == Direction::SendRecv;
    const bool viewerSends = offeredDir == Direction::SendOnly || offeredDir == Direction::SendRecv;
    const bool carriesTrack = options.Track && !trackPlaced && *kind == RTPCodecType::Video && viewerReceives;
    if (carriesTrack) {
      m.Dir = viewerSends ? Direction::SendRecv : Direction::SendOnly;
    } else {
      m.Dir = viewerSends ? Direction::RecvOnly : Direction::Inactive;
    }
    if (carriesTrack) {
      const LocalTrack& track = *options.Track;
      m.MSIDs.push_back({track.StreamID, track.TrackID});
      m.SSRCs.push_back({track.SSRC, "cname", track.CNAME});
      m.SSRCs.push_back({track.SSRC, "msid", Cat(track.StreamID, " ", track.TrackID)});
      trackPlaced = true;
    }

    negotiated.Accepted = true;
    negotiated.Codec = codec;
    negotiated.Extensions = m.Extensions;
    negotiated.Dir = *m.Dir;
    negotiated.CarriesTrack = carriesTrack;
    bundled.push_back(offered.MID);
    desc.Media.push_back(std::move(m));
    answer.Media.push_back(std::move(negotiated));
  }

  if (offeredBundle != nullptr && !bundled.empty()) {
    // Keep the offer's order so that the answerer-tagged section is the
    // first one we accepted (RFC 8843 §7.3.1).
    Group group{"BUNDLE", {}};
    for (const auto& mid : offeredBundle->MIDs) {
      if (std::find(bundled.begin(), bundled.end(), mid) != bundled.end()) group.MIDs.push_back(mid);
    }
    desc.Groups.push_back(std::move(group));
  }
  if (trackPlaced) desc.MSIDSemantic = Cat("WMS ", options.Track->StreamID);

  // Answer sections sit at the offer's positions, so an index names both.
  std::optional<size_t> transport = desc.TransportIndex();
  if (!transport || offer.EffectiveICE(*transport).Ufrag.empty() || offer.EffectiveICE(*transport).Pwd.empty() ||
      offer.EffectiveFingerprints(*transport).empty()) {
    transport = offer.TransportIndex();
  }
  if (transport) {
    answer.Remote = GetRemoteTransport(offer, *transport);
    const std::string theirs = answer.Remote.Setup ? std::string(SetupRoleName(*answer.Remote.Setup))
                                                   : std::string("active (default)");
    if (options.Setup) {
      if (!rolesFit(*options.Setup, answer.Remote.Setup)) {
        return Error::New(Cat("cannot answer DTLS setup role ", theirs, " with ", SetupRoleName(*options.Setup)));
      }
    } else {
      std::optional<SetupRole> ours = roleFor(answer.Remote.Setup);
      if (!ours) return Error::New(Cat("cannot answer DTLS setup role ", theirs));
      answer.Setup = *ours;
    }
  }
  // Every section names the one transport's role, rejected ones included.
  for (MediaDescription& m : desc.Media) m.Setup = answer.Setup;
  return answer;
}

}  // namespace tavrin::rtc::sdp
