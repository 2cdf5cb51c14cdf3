#include "rtc/sdp/SDPWriter.h"

#include "common/Str.h"

namespace tavrin::rtc::sdp {

namespace {

class Writer {
 public:
  template <class... Args>
  void Line(const Args&... args) {
    out_.append(Cat(args...));
    out_.append("\r\n");
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

void writeConnection(Writer& w, const Connection& c) { w.Line("c=", c.NetType, " ", c.AddrType, " ", c.Address); }

void writeOther(Writer& w, const std::vector<Attribute>& attrs) {
  for (const auto& a : attrs) {
    if (a.HasValue) {
      w.Line("a=", a.Key, ":", a.Value);
    } else {
      w.Line("a=", a.Key);
    }
  }
}

void writeTransport(Writer& w, const ICECredentials& ice, const std::vector<std::string>& options,
                    const std::vector<Fingerprint>& fingerprints, const std::optional<SetupRole>& setup) {
  if (!ice.Ufrag.empty()) w.Line("a=ice-ufrag:", ice.Ufrag);
  if (!ice.Pwd.empty()) w.Line("a=ice-pwd:", ice.Pwd);
  if (!options.empty()) {
    std::string joined;
    for (const auto& o : options) joined += (joined.empty() ? "" : " ") + o;
    w.Line("a=ice-options:", joined);
  }
  for (const auto& fp : fingerprints) w.Line("a=fingerprint:", fp.String());
  if (setup) w.Line("a=setup:", SetupRoleName(*setup));
}

void writeMedia(Writer& w, const MediaDescription& m) {
  std::string formats;
  for (const auto& f : m.Formats) formats += " " + f;
  w.Line("m=", m.Kind, " ", m.Port, " ", m.Protocol, formats);
  if (m.Conn) writeConnection(w, *m.Conn);
  writeTransport(w, m.ICE, m.ICEOptions, m.Fingerprints, m.Setup);
  if (!m.MID.empty()) w.Line("a=mid:", m.MID);
  if (m.BundleOnly) w.Line("a=bundle-only");
  for (const auto& e : m.Extensions) {
    std::string id = std::to_string(e.ID);
    if (e.Dir) id += Cat("/", DirectionName(*e.Dir));
    if (e.Attributes.empty()) {
      w.Line("a=extmap:", id, " ", e.URI);
    } else {
      w.Line("a=extmap:", id, " ", e.URI, " ", e.Attributes);
    }
  }
  if (m.Dir) w.Line("a=", DirectionName(*m.Dir));
  for (const auto& msid : m.MSIDs) {
    if (msid.TrackID.empty()) {
      w.Line("a=msid:", msid.StreamID);
    } else {
      w.Line("a=msid:", msid.StreamID, " ", msid.TrackID);
    }
  }
  if (m.RTCPMux) w.Line("a=rtcp-mux");
  if (m.RTCPReducedSize) w.Line("a=rtcp-rsize");
  for (const auto& f : m.RTPFormats) {
    const int pt = f.PayloadType;
    if (f.Channels > 0) {
      w.Line("a=rtpmap:", pt, " ", f.EncodingName, "/", f.ClockRate, "/", f.Channels);
    } else {
      w.Line("a=rtpmap:", pt, " ", f.EncodingName, "/", f.ClockRate);
    }
    for (const auto& fb : f.Feedback) {
      if (fb.Parameter.empty()) {
        w.Line("a=rtcp-fb:", pt, " ", fb.Type);
      } else {
        w.Line("a=rtcp-fb:", pt, " ", fb.Type, " ", fb.Parameter);
      }
    }
    if (!f.Fmtp.empty()) w.Line("a=fmtp:", pt, " ", f.Fmtp);
  }
  for (const auto& g : m.SSRCGroups) {
    std::string ssrcs;
    for (uint32_t s : g.SSRCs) ssrcs += Cat(" ", s);
    w.Line("a=ssrc-group:", g.Semantics, ssrcs);
  }
  for (const auto& s : m.SSRCs) {
    if (s.Value.empty()) {
      w.Line("a=ssrc:", s.SSRC, " ", s.Attribute);
    } else {
      w.Line("a=ssrc:", s.SSRC, " ", s.Attribute, ":", s.Value);
    }
  }
  if (m.SCTPPort) w.Line("a=sctp-port:", *m.SCTPPort);
  if (m.MaxMessageSize) w.Line("a=max-message-size:", *m.MaxMessageSize);
  writeOther(w, m.OtherAttributes);
  for (const auto& c : m.Candidates) w.Line("a=", c);
  if (m.EndOfCandidates) w.Line("a=end-of-candidates");
}

}  // namespace

std::string WriteSDP(const SessionDescription& desc) {
  Writer w;
  const Origin& o = desc.Orig;
  w.Line("v=0");
  w.Line("o=", o.Username, " ", o.SessionID, " ", o.SessionVersion, " ", o.NetType, " ", o.AddrType, " ", o.Address);
  w.Line("s=", desc.SessionName);
  if (desc.Conn) writeConnection(w, *desc.Conn);
  w.Line("t=0 0");
  for (const auto& g : desc.Groups) {
    std::string mids;
    for (const auto& mid : g.MIDs) mids += " " + mid;
    w.Line("a=group:", g.Semantics, mids);
  }
  if (desc.ExtmapAllowMixed) w.Line("a=extmap-allow-mixed");
  if (desc.MSIDSemantic) w.Line("a=msid-semantic: ", *desc.MSIDSemantic);
  writeTransport(w, desc.ICE, desc.ICEOptions, desc.Fingerprints, desc.Setup);
  if (desc.Dir) w.Line("a=", DirectionName(*desc.Dir));
  writeOther(w, desc.OtherAttributes);
  for (const auto& m : desc.Media) writeMedia(w, m);
  return w.Take();
}

}  // namespace tavrin::rtc::sdp
