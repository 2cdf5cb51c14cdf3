#include "rtc/sdp/LocalCandidates.h"

#include "common/Str.h"
#include "rtc/sdp/detail/Tokens.h"

namespace tavrin::rtc::sdp {

namespace {

// The fields of RFC 8839 §5.1 the default-candidate choice needs.
struct CandidateFields {
  uint32_t component = 0;
  std::string transport;
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;
};

Result<CandidateFields> parseCandidate(std::string_view text) {
  const auto f = detail::SplitFields(text.substr(std::string_view("candidate:").size()));
  CandidateFields c;
  if (f.size() < 8 || f[6] != "typ" || !detail::ParseUInt(f[1], c.component) || !detail::ParseUInt(f[3], c.priority) ||
      !detail::ParseUInt(f[5], c.port)) {
    return Error::New(Cat("malformed local candidate ", Quote(text)));
  }
  c.transport = detail::Lower(f[2]);
  c.address = std::string(f[4]);
  c.type = std::string(f[7]);
  return c;
}

int typeRank(std::string_view type) {
  if (type == "relay") return 3;
  if (type == "srflx") return 2;
  if (type == "prflx") return 1;
  return 0;
}

// True when a is a better default than b.
bool better(const CandidateFields& a, const CandidateFields& b) {
  if (typeRank(a.type) != typeRank(b.type)) return typeRank(a.type) > typeRank(b.type);
  const bool a4 = a.address.find(':') == std::string::npos, b4 = b.address.find(':') == std::string::npos;
  if (a4 != b4) return a4;
  return a.priority > b.priority;
}

}  // namespace

Result<SessionDescription> WithLocalCandidates(const SessionDescription& local,
                                               const std::vector<std::string>& candidates, bool gatheringComplete) {
  SessionDescription out = local;
  const auto index = out.TransportIndex();
  if (!index) return out;
  MediaDescription& m = out.Media[*index];
  m.Candidates.clear();
  std::optional<CandidateFields> best;
  for (std::string_view text : candidates) {
    if (text.starts_with("a=")) text.remove_prefix(2);
    if (!text.starts_with("candidate:")) return Error::New(Cat("malformed local candidate ", Quote(text)));
    Result<CandidateFields> c = parseCandidate(text);
    if (!c) return c.error();
    m.Candidates.emplace_back(text);
    // The default must be reachable by plain RTP over UDP on component 1.
    if (c->component == 1 && c->transport == "udp" && (!best || better(*c, *best))) best = std::move(c.value());
  }
  m.EndOfCandidates = gatheringComplete;
  if (best) {
    m.Port = best->port;
    const bool ipv6 = best->address.find(':') != std::string::npos;
    m.Conn = Connection{"IN", ipv6 ? "IP6" : "IP4", best->address};
  } else {
    m.Port = 9;
    m.Conn = Connection{};
  }
  return out;
}

}  // namespace tavrin::rtc::sdp
