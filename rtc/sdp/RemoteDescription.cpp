#include "rtc/sdp/RemoteDescription.h"

#include <map>
#include <set>

#include "common/Str.h"
#include "rtc/sdp/detail/Tokens.h"

namespace tavrin::rtc::sdp {

namespace {

std::string sectionName(const MediaDescription& m, size_t index) {
  return m.MID.empty() ? Cat("media section ", index) : Cat("media section ", index, " (mid ", Quote(m.MID), ")");
}

// Counts the sources among the SSRCs of a section: SSRCs joined by any
// a=ssrc-group (FID retransmission, FEC, SIM simulcast layers) belong to
// one track; unjoined ones are separate tracks.
size_t countSourceGroups(const MediaDescription& m) {
  std::map<uint32_t, uint32_t> parent;
  auto find = [&parent](uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto add = [&parent](uint32_t x) { parent.try_emplace(x, x); };
  for (const auto& s : m.SSRCs) add(s.SSRC);
  for (const auto& g : m.SSRCGroups) {
    for (uint32_t s : g.SSRCs) add(s);
    for (size_t i = 1; i < g.SSRCs.size(); ++i) parent[find(g.SSRCs[i])] = find(g.SSRCs[0]);
  }
  size_t roots = 0;
  for (const auto& [ssrc, p] : parent) {
    if (ssrc == p) ++roots;
  }
  return roots;
}

Error checkSingleTrack(const MediaDescription& m, size_t index) {
  std::set<std::string> tracks;
  for (const auto& msid : m.MSIDs) {
    if (!msid.TrackID.empty()) tracks.insert(msid.TrackID);
  }
  for (const auto& s : m.SSRCs) {
    if (s.Attribute == "msid") {
      const auto f = detail::SplitFields(s.Value);
      if (f.size() > 1) tracks.emplace(f[1]);
    } else if (s.Attribute == "label") {
      tracks.insert(s.Value);
    }
  }
  if (tracks.size() > 1) {
    return Error::New(Cat("Plan B SDP is not supported: ", sectionName(m, index), " carries ", tracks.size(),
                          " tracks; use unified plan"));
  }
  if (const size_t sources = countSourceGroups(m); sources > 1) {
    return Error::New(Cat("Plan B SDP is not supported: ", sectionName(m, index), " carries ", sources,
                          " unrelated SSRC sources; use unified plan"));
  }
  return Error();
}

}  // namespace

Error ValidateRemoteDescription(const SessionDescription& desc) {
  std::set<std::string> mids;
  for (size_t i = 0; i < desc.Media.size(); ++i) {
    const MediaDescription& m = desc.Media[i];
    if (!m.MID.empty() && !mids.insert(m.MID).second) {
      return Error::New(Cat("mid ", Quote(m.MID), " is used by more than one media section"));
    }
    if (m.Rejected()) continue;
    if (m.MID.empty()) return Error::New(Cat(sectionName(m, i), " has no a=mid"));
    if (Error err = checkSingleTrack(m, i)) return err;
  }
  for (const auto& group : desc.Groups) {
    for (const auto& mid : group.MIDs) {
      if (!mids.contains(mid)) {
        return Error::New(Cat("group ", group.Semantics, " names mid ", Quote(mid), ", which no media section has"));
      }
    }
  }
  const auto transport = desc.TransportIndex();
  if (!transport) return Error::New("the description has no media section that is not rejected");
  const MediaDescription& t = desc.Media[*transport];
  const ICECredentials& ice = desc.EffectiveICE(*transport);
  if (ice.Ufrag.empty()) return Error::New(Cat(sectionName(t, *transport), " has no ICE user fragment (a=ice-ufrag)"));
  if (ice.Pwd.empty()) return Error::New(Cat(sectionName(t, *transport), " has no ICE password (a=ice-pwd)"));
  if (ice.Ufrag.size() > 256 || ice.Pwd.size() > 256) {
    return Error::New(Cat(sectionName(t, *transport), " has ICE credentials longer than 256 characters"));
  }
  if (desc.EffectiveFingerprints(*transport).empty()) {
    return Error::New(Cat(sectionName(t, *transport), " has no DTLS fingerprint (a=fingerprint)"));
  }
  return Error();
}

RemoteTransport GetRemoteTransport(const SessionDescription& desc) {
  const auto index = desc.TransportIndex();
  return index ? GetRemoteTransport(desc, *index) : RemoteTransport{};
}

RemoteTransport GetRemoteTransport(const SessionDescription& desc, size_t mediaIndex) {
  RemoteTransport out;
  if (mediaIndex >= desc.Media.size()) return out;
  const MediaDescription& m = desc.Media[mediaIndex];
  out.MediaIndex = mediaIndex;
  out.MID = m.MID;
  out.ICE = desc.EffectiveICE(mediaIndex);
  out.Fingerprints = desc.EffectiveFingerprints(mediaIndex);
  out.Setup = desc.EffectiveSetup(mediaIndex);
  out.Candidates = m.Candidates;
  out.EndOfCandidates = m.EndOfCandidates;
  return out;
}

}  // namespace tavrin::rtc::sdp
