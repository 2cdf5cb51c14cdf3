#include "rtc/sdp/SDPParser.h"

#include <array>
#include <bitset>
#include <exception>
#include <set>

#include "common/Str.h"
#include "rtc/sdp/detail/Tokens.h"

namespace tavrin::rtc::sdp {

namespace {

using detail::Lower;
using detail::ParseUInt;
using detail::SplitFields;
using detail::Trim;

constexpr size_t kMaxFeedbackLines = 512;

// What a media section collects before its formats can be put in m= line
// order. Plain index arrays keep starting a section cheap.
struct PendingFormats {
  std::vector<uint8_t> order;              // payload types of the m= line
  std::bitset<128> listed;                 // payload types on the m= line
  std::array<int16_t, 128> rtpmapIndex{};  // index into maps + 1, 0 when none
  std::vector<MediaFormat> maps;           // a=rtpmap entries
  std::array<int16_t, 128> fmtpIndex{};    // index into fmtps + 1, 0 when none
  std::vector<std::string> fmtps;
  std::vector<std::pair<int, RTCPFeedback>> feedback;  // payload type, -1 for "*"
};

class Parser {
 public:
  Result<SessionDescription> Run(std::string_view text);

 private:
  Error fail(std::string_view problem) const;
  Error parseLine(char type, std::string_view value);
  Error parseOrigin(std::string_view value);
  Result<Connection> parseConnection(std::string_view value) const;
  Error parseMediaLine(std::string_view value);
  Error parseSessionAttribute(std::string_view key, std::string_view value, bool hasValue);
  Error parseMediaAttribute(std::string_view key, std::string_view value, bool hasValue);
  // Attributes that may appear at either level; false when key is not one.
  Result<bool> parseSharedAttribute(std::string_view key, std::string_view value, ICECredentials& ice,
                                    std::vector<std::string>& options, std::vector<Fingerprint>& fingerprints,
                                    std::optional<SetupRole>& setup, std::optional<Direction>& dir);
  Result<Fingerprint> parseFingerprint(std::string_view value) const;
  Error parseRTPMap(std::string_view value);
  Error parseFmtp(std::string_view value);
  Error parseRTCPFeedback(std::string_view value);
  Error parseExtMap(std::string_view value);
  Error parseSSRC(std::string_view value);
  Error parseSSRCGroup(std::string_view value);
  Result<uint8_t> parsePayloadType(std::string_view token) const;
  Error finishMedia();
  Error addFeedback(MediaFormat& format, RTCPFeedback fb);

  SessionDescription desc_;
  MediaDescription* media_ = nullptr;
  PendingFormats pending_;
  std::set<int> extIDs_;
  size_t feedbackBytes_ = 0;
  size_t lineNumber_ = 0;
  std::string_view line_;
  bool sawVersion_ = false;
  bool sawOrigin_ = false;
  bool sawSessionName_ = false;
};

Error Parser::fail(std::string_view problem) const {
  const std::string_view shown = line_.substr(0, 80);
  return Error::New(Cat("invalid SDP: line ", lineNumber_, " ", Quote(shown), ": ", problem));
}

Result<SessionDescription> Parser::Run(std::string_view text) {
  if (text.size() > kMaxSDPBytes) {
    return Error::New(Cat("invalid SDP: ", text.size(), " bytes, more than the limit of ", kMaxSDPBytes));
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNumber_;
    line_ = line;
    if (lineNumber_ > kMaxSDPLines) return Error::New(Cat("invalid SDP: more than ", kMaxSDPLines, " lines"));
    if (line.empty()) continue;  // a stray blank line carries nothing; tolerate it
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return fail("control character in line");
    }
    if (line.size() < 2 || line[1] != '=') return fail("not a <type>=<value> line");
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (!sawVersion_ && type != 'v') return fail("an SDP description begins with \"v=0\"");
    if (Error err = parseLine(type, value)) return err;
  }
  if (!sawVersion_) return Error::New("invalid SDP: empty description");
  if (!sawOrigin_) return Error::New("invalid SDP: no origin (o=) line");
  if (!sawSessionName_) return Error::New("invalid SDP: no session name (s=) line");
  if (Error err = finishMedia()) return err;
  return std::move(desc_);
}

Error Parser::parseLine(char type, std::string_view value) {
  switch (type) {
    case 'v':
      if (sawVersion_) return fail("repeated version line");
      if (value != "0") return fail("unsupported SDP version");
      sawVersion_ = true;
      return Error();
    case 'o':
      if (media_ != nullptr || sawOrigin_) return fail("origin line out of place");
      return parseOrigin(value);
    case 's':
      if (media_ != nullptr || sawSessionName_) return fail("session name line out of place");
      sawSessionName_ = true;
      desc_.SessionName = std::string(value);
      return Error();
    case 'c': {
      Result<Connection> conn = parseConnection(value);
      if (!conn) return conn.error();
      if (media_ != nullptr) {
        media_->Conn = std::move(conn.value());
      } else {
        desc_.Conn = std::move(conn.value());
      }
      return Error();
    }
    case 'm':
      if (!sawOrigin_ || !sawSessionName_) return fail("media section before the origin and session name");
      return parseMediaLine(value);
    case 'a': {
      const size_t colon = value.find(':');
      const std::string_view key = value.substr(0, colon);
      const std::string_view attrValue = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
      if (key.empty()) return fail("attribute without a name");
      return media_ != nullptr ? parseMediaAttribute(key, attrValue, colon != std::string_view::npos)
                               : parseSessionAttribute(key, attrValue, colon != std::string_view::npos);
    }
    // Informational, timing, bandwidth and legacy key lines: nothing in
    // WebRTC negotiation depends on them.
    case 'i':
    case 'u':
    case 'e':
    case 'p':
    case 'b':
    case 't':
    case 'r':
    case 'z':
    case 'k': return Error();
    default:
      // RFC 8866 §5: a description with a type letter we do not understand is refused.
      return fail("unknown line type");
  }
}

Error Parser::parseOrigin(std::string_view value) {
  const auto f = SplitFields(value);
  if (f.size() != 6) return fail("origin needs 6 fields");
  uint64_t version = 0;
  if (!ParseUInt(f[2], version)) return fail("session version is not a number");
  desc_.Orig =
      Origin{std::string(f[0]), std::string(f[1]), version, std::string(f[3]), std::string(f[4]), std::string(f[5])};
  sawOrigin_ = true;
  return Error();
}

Result<Connection> Parser::parseConnection(std::string_view value) const {
  const auto f = SplitFields(value);
  if (f.size() != 3) return fail("connection needs 3 fields");
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

Error Parser::parseMediaLine(std::string_view value) {
  if (Error err = finishMedia()) return err;
  if (desc_.Media.size() >= kMaxMediaSections) return fail("too many media sections");
  const auto f = SplitFields(value);
  if (f.size() < 4) return fail("media line needs a kind, port, protocol and at least one format");
  MediaDescription m;
  m.Kind = std::string(f[0]);
  std::string_view port = f[1];
  if (const size_t slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
  if (!ParseUInt(port, m.Port)) return fail("port is not a number");
  m.Protocol = std::string(f[2]);
  pending_ = PendingFormats{};
  extIDs_.clear();
  const bool rtp = m.IsRTP();
  if (rtp && f.size() - 3 > 128) return fail("too many formats");
  for (size_t i = 3; i < f.size(); ++i) {
    if (rtp) {
      Result<uint8_t> pt = parsePayloadType(f[i]);
      if (!pt) return pt.error();
      if (pending_.listed.test(*pt)) return fail(Cat("payload type ", static_cast<int>(*pt), " listed twice"));
      pending_.listed.set(*pt);
      pending_.order.push_back(*pt);
    }
    m.Formats.emplace_back(f[i]);
  }
  desc_.Media.push_back(std::move(m));
  media_ = &desc_.Media.back();
  return Error();
}

Result<uint8_t> Parser::parsePayloadType(std::string_view token) const {
  unsigned value = 0;
  if (!ParseUInt(token, value) || value > 127) return fail(Cat("invalid payload type ", Quote(token)));
  return static_cast<uint8_t>(value);
}

Result<bool> Parser::parseSharedAttribute(std::string_view key, std::string_view value, ICECredentials& ice,
                                          std::vector<std::string>& options, std::vector<Fingerprint>& fingerprints,
                                          std::optional<SetupRole>& setup, std::optional<Direction>& dir) {
  if (key == "ice-ufrag") {
    ice.Ufrag = std::string(Trim(value));
  } else if (key == "ice-pwd") {
    ice.Pwd = std::string(Trim(value));
  } else if (key == "ice-options") {
    for (auto token : SplitFields(value)) options.emplace_back(token);
  } else if (key == "fingerprint") {
    Result<Fingerprint> fp = parseFingerprint(value);
    if (!fp) return fp.error();
    fingerprints.push_back(std::move(fp.value()));
  } else if (key == "setup") {
    const auto role = ParseSetupRole(Lower(Trim(value)));
    if (!role) return fail("unknown setup role");
    setup = role;
  } else if (const auto d = ParseDirection(key)) {
    dir = d;
  } else {
    return false;
  }
  return true;
}

Result<Fingerprint> Parser::parseFingerprint(std::string_view value) const {
  Result<Fingerprint> fp = Fingerprint::ParseAttribute(value);
  if (!fp) return fail(fp.error().Message());
  return fp;
}

Error Parser::parseSessionAttribute(std::string_view key, std::string_view value, bool hasValue) {
  Result<bool> shared =
      parseSharedAttribute(key, value, desc_.ICE, desc_.ICEOptions, desc_.Fingerprints, desc_.Setup, desc_.Dir);
  if (!shared) return shared.error();
  if (*shared) return Error();
  if (key == "group") {
    const auto f = SplitFields(value);
    if (f.empty()) return fail("group without semantics");
    Group g{std::string(f[0]), {}};
    for (size_t i = 1; i < f.size(); ++i) g.MIDs.emplace_back(f[i]);
    desc_.Groups.push_back(std::move(g));
  } else if (key == "msid-semantic") {
    desc_.MSIDSemantic = std::string(Trim(value));
  } else if (key == "extmap-allow-mixed") {
    desc_.ExtmapAllowMixed = true;
  } else {
    desc_.OtherAttributes.push_back({std::string(key), std::string(value), hasValue});
  }
  return Error();
}

Error Parser::parseMediaAttribute(std::string_view key, std::string_view value, bool hasValue) {
  MediaDescription& m = *media_;
  Result<bool> shared = parseSharedAttribute(key, value, m.ICE, m.ICEOptions, m.Fingerprints, m.Setup, m.Dir);
  if (!shared) return shared.error();
  if (*shared) return Error();

  if (key == "mid") {
    if (Trim(value).empty()) return fail("empty mid");
    m.MID = std::string(Trim(value));
  } else if (key == "rtcp-mux") {
    m.RTCPMux = true;
  } else if (key == "rtcp-rsize") {
    m.RTCPReducedSize = true;
  } else if (key == "bundle-only") {
    m.BundleOnly = true;
  } else if (key == "rtpmap" && m.IsRTP()) {
    return parseRTPMap(value);
  } else if (key == "fmtp" && m.IsRTP()) {
    return parseFmtp(value);
  } else if (key == "rtcp-fb" && m.IsRTP()) {
    return parseRTCPFeedback(value);
  } else if (key == "extmap") {
    return parseExtMap(value);
  } else if (key == "msid") {
    const auto f = SplitFields(value);
    if (f.empty()) return fail("msid without a stream id");
    m.MSIDs.push_back({std::string(f[0]), f.size() > 1 ? std::string(f[1]) : std::string()});
  } else if (key == "ssrc") {
    return parseSSRC(value);
  } else if (key == "ssrc-group") {
    return parseSSRCGroup(value);
  } else if (key == "candidate") {
    m.Candidates.push_back(Cat("candidate:", value));
  } else if (key == "end-of-candidates") {
    m.EndOfCandidates = true;
  } else if (key == "sctp-port") {
    uint16_t port = 0;
    if (!ParseUInt(Trim(value), port)) return fail("sctp-port is not a port number");
    m.SCTPPort = port;
  } else if (key == "sctpmap") {
    // The pre-RFC 8841 form "a=sctpmap:5000 webrtc-datachannel 1024" names the port first.
    const auto f = SplitFields(value);
    uint16_t port = 0;
    if (f.empty() || !ParseUInt(f[0], port)) return fail("sctpmap without a port number");
    if (!m.SCTPPort) m.SCTPPort = port;
    m.OtherAttributes.push_back({std::string(key), std::string(value), hasValue});
  } else if (key == "max-message-size") {
    uint64_t size = 0;
    if (!ParseUInt(Trim(value), size)) return fail("max-message-size is not a number");
    m.MaxMessageSize = size;
  } else {
    m.OtherAttributes.push_back({std::string(key), std::string(value), hasValue});
  }
  return Error();
}

Error Parser::parseRTPMap(std::string_view value) {
  const auto f = SplitFields(value);
  if (f.size() != 2) return fail("rtpmap needs a payload type and an encoding");
  Result<uint8_t> pt = parsePayloadType(f[0]);
  if (!pt) return pt.error();
  if (pending_.rtpmapIndex[*pt] != 0) return fail(Cat("second rtpmap for payload type ", static_cast<int>(*pt)));
  // <encoding name>/<clock rate>[/<channels>]
  const std::string_view enc = f[1];
  const size_t s1 = enc.find('/');
  if (s1 == std::string_view::npos || s1 == 0) return fail("rtpmap encoding needs a name and a clock rate");
  const size_t s2 = enc.find('/', s1 + 1);
  MediaFormat format;
  format.PayloadType = *pt;
  format.EncodingName = std::string(enc.substr(0, s1));
  const std::string_view clock =
      enc.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1);
  if (!ParseUInt(clock, format.ClockRate) || format.ClockRate == 0) return fail("rtpmap clock rate is not a number");
  if (s2 != std::string_view::npos && !ParseUInt(enc.substr(s2 + 1), format.Channels)) {
    return fail("rtpmap channel count is not a number");
  }
  pending_.maps.push_back(std::move(format));
  pending_.rtpmapIndex[*pt] = static_cast<int16_t>(pending_.maps.size());
  return Error();
}

Error Parser::parseFmtp(std::string_view value) {
  const size_t space = value.find_first_of(" \t");
  Result<uint8_t> pt = parsePayloadType(value.substr(0, space));
  if (!pt) return pt.error();
  if (pending_.fmtpIndex[*pt] != 0) return fail(Cat("second fmtp for payload type ", static_cast<int>(*pt)));
  pending_.fmtps.push_back(space == std::string_view::npos ? std::string() : std::string(Trim(value.substr(space))));
  pending_.fmtpIndex[*pt] = static_cast<int16_t>(pending_.fmtps.size());
  return Error();
}

Error Parser::parseRTCPFeedback(std::string_view value) {
  const auto f = SplitFields(value);
  if (f.size() < 2) return fail("rtcp-fb needs a payload type and a feedback type");
  // A wildcard line is copied to every format; the cap bounds that copying.
  if (pending_.feedback.size() >= kMaxFeedbackLines) return fail("too many rtcp-fb lines in one media section");
  RTCPFeedback fb{std::string(f[1]), {}};
  for (size_t i = 2; i < f.size(); ++i) {
    if (!fb.Parameter.empty()) fb.Parameter.push_back(' ');
    fb.Parameter.append(f[i]);
  }
  if (f[0] == "*") {  // RFC 4585 §4.2: applies to every payload type of the section
    pending_.feedback.emplace_back(-1, std::move(fb));
    return Error();
  }
  Result<uint8_t> pt = parsePayloadType(f[0]);
  if (!pt) return pt.error();
  pending_.feedback.emplace_back(*pt, std::move(fb));
  return Error();
}

Error Parser::parseExtMap(std::string_view value) {
  const auto f = SplitFields(value);
  if (f.size() < 2) return fail("extmap needs an id and a URI");
  ExtMap ext;
  std::string_view id = f[0];
  if (const size_t slash = id.find('/'); slash != std::string_view::npos) {
    ext.Dir = ParseDirection(id.substr(slash + 1));
    if (!ext.Dir) return fail("unknown extmap direction");
    id = id.substr(0, slash);
  }
  // RFC 8285 §5: 1-14 one-byte, 1-255 two-byte, 4096-4351 only in offers.
  if (!ParseUInt(id, ext.ID) || ext.ID < 1 || ext.ID > 4351 || (ext.ID > 255 && ext.ID < 4096)) {
    return fail("invalid extmap id");
  }
  if (!extIDs_.insert(ext.ID).second) return fail(Cat("extmap id ", ext.ID, " used twice"));
  ext.URI = std::string(f[1]);
  for (size_t i = 2; i < f.size(); ++i) {
    if (!ext.Attributes.empty()) ext.Attributes.push_back(' ');
    ext.Attributes.append(f[i]);
  }
  media_->Extensions.push_back(std::move(ext));
  return Error();
}

Error Parser::parseSSRC(std::string_view value) {
  const size_t space = value.find_first_of(" \t");
  if (space == std::string_view::npos) return fail("ssrc without an attribute");
  SSRCAttribute attr;
  if (!ParseUInt(value.substr(0, space), attr.SSRC)) return fail("ssrc is not a 32-bit number");
  const std::string_view rest = Trim(value.substr(space));
  const size_t colon = rest.find(':');
  attr.Attribute = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) attr.Value = std::string(rest.substr(colon + 1));
  if (attr.Attribute.empty()) return fail("ssrc without an attribute");
  media_->SSRCs.push_back(std::move(attr));
  return Error();
}

Error Parser::parseSSRCGroup(std::string_view value) {
  const auto f = SplitFields(value);
  if (f.size() < 2) return fail("ssrc-group needs semantics and SSRCs");
  SSRCGroup group{std::string(f[0]), {}};
  for (size_t i = 1; i < f.size(); ++i) {
    uint32_t ssrc = 0;
    if (!ParseUInt(f[i], ssrc)) return fail("ssrc-group member is not a 32-bit number");
    group.SSRCs.push_back(ssrc);
  }
  media_->SSRCGroups.push_back(std::move(group));
  return Error();
}

// Puts the collected rtpmap/fmtp/rtcp-fb of the section in m= line order.
// Attributes for payload types the m= line does not list are dropped: the
// format list is what the section offers (RFC 8866 §5.14).
Error Parser::addFeedback(MediaFormat& format, RTCPFeedback fb) {
  feedbackBytes_ += sizeof(RTCPFeedback) + fb.Type.size() + fb.Parameter.size();
  if (feedbackBytes_ > kMaxFeedbackBytes) {
    return Error::New(Cat("invalid SDP: rtcp-fb entries take more than ", kMaxFeedbackBytes, " bytes"));
  }
  format.Feedback.push_back(std::move(fb));
  return Error();
}

Error Parser::finishMedia() {
  if (media_ == nullptr) return Error();
  std::array<int16_t, 128> position{};  // index into RTPFormats + 1
  for (uint8_t pt : pending_.order) {
    const int index = pending_.rtpmapIndex[pt];
    if (index == 0) continue;
    MediaFormat format = std::move(pending_.maps[static_cast<size_t>(index - 1)]);
    if (const int f = pending_.fmtpIndex[pt]; f != 0)
      format.Fmtp = std::move(pending_.fmtps[static_cast<size_t>(f - 1)]);
    media_->RTPFormats.push_back(std::move(format));
    position[pt] = static_cast<int16_t>(media_->RTPFormats.size());
  }
  for (auto& [pt, fb] : pending_.feedback) {
    if (pt < 0) {
      for (auto& format : media_->RTPFormats) {
        if (Error err = addFeedback(format, fb)) return err;
      }
    } else if (position[static_cast<size_t>(pt)] != 0) {
      auto& format = media_->RTPFormats[static_cast<size_t>(position[static_cast<size_t>(pt)] - 1)];
      if (Error err = addFeedback(format, std::move(fb))) return err;
    }
  }
  media_ = nullptr;
  return Error();
}

}  // namespace

Result<SessionDescription> ParseSDP(std::string_view text) {
  try {
    return Parser().Run(text);
  } catch (const std::exception& e) {
    // Only allocation can throw here; the caller sees a refusal either way.
    return Error::New(Cat("invalid SDP: ", e.what()));
  }
}

}  // namespace tavrin::rtc::sdp
