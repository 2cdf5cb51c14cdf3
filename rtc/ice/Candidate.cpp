#include "rtc/ice/Candidate.h"

#include <charconv>

#include "common/Str.h"

namespace tavrin::rtc::ice {

namespace {

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// ice-char = ALPHA / DIGIT / "+" / "/" (RFC 8839 §5.1).
bool isICEChars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return !s.empty() && s.size() <= 32;
}

std::optional<CandidateType> typeFromName(std::string_view s) {
  if (s == "host") return CandidateType::Host;
  if (s == "srflx") return CandidateType::ServerReflexive;
  if (s == "prflx") return CandidateType::PeerReflexive;
  if (s == "relay") return CandidateType::Relay;
  return std::nullopt;
}

}  // namespace

std::string_view CandidateTypeName(CandidateType type) {
  switch (type) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
  }
  return "host";
}

uint32_t CandidatePriority(CandidateType type, uint16_t localPreference, uint16_t component) {
  uint32_t typePreference = 0;
  switch (type) {
    case CandidateType::Host:
      typePreference = 126;
      break;
    case CandidateType::PeerReflexive:
      typePreference = 110;
      break;
    case CandidateType::ServerReflexive:
      typePreference = 100;
      break;
    case CandidateType::Relay:
      typePreference = 0;
      break;
  }
  return (typePreference << 24) + (uint32_t{localPreference} << 8) + (256u - component);
}

std::string CandidateFoundation(std::string_view type, std::string_view base, std::string_view server) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (std::string_view part : {type, std::string_view("|"), base, std::string_view("|"), server}) {
    for (char c : part) {
      h ^= static_cast<uint8_t>(c);
      h *= 16777619u;
    }
  }
  return std::to_string(h);
}

Result<Candidate> Candidate::Parse(std::string_view text) {
  // A viewer's candidate may be as long as a service message; its error is
  // logged, and shows only the start (as the SDP parser's do).
  const std::string_view shown = text.substr(0, 80);
  auto fail = [&](std::string_view why) { return Error::New(Cat("invalid ICE candidate ", Quote(shown), ": ", why)); };
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  const auto tok = SplitFields(text);
  if (tok.size() < 8) return fail("too few fields");
  Candidate c;
  if (!isICEChars(tok[0])) return fail("bad foundation");
  c.foundation = tok[0];
  if (!parseNumber(tok[1], c.component) || c.component < 1 || c.component > 256) return fail("bad component");
  c.transport = tok[2];
  if (!parseNumber(tok[3], c.priority)) return fail("bad priority");
  c.address = tok[4];
  if (!parseNumber(tok[5], c.port)) return fail("bad port");
  if (tok[6] != "typ") return fail("missing typ");
  const auto type = typeFromName(tok[7]);
  if (!type) return fail("unknown candidate type");
  c.type = *type;
  for (size_t i = 8; i < tok.size(); i += 2) {
    const std::string_view name = tok[i];
    const std::string_view value = i + 1 < tok.size() ? tok[i + 1] : std::string_view();
    if (name == "raddr") {
      if (value.empty()) return fail("raddr without address");
      c.relatedAddress = value;
    } else if (name == "rport") {
      if (!parseNumber(value, c.relatedPort)) return fail("bad rport");
    } else {
      c.extensions.emplace_back(name, value);
    }
  }
  return c;
}

std::string Candidate::ToString() const {
  std::string out = Cat("candidate:", foundation, ' ', component, ' ', transport, ' ', priority, ' ', address, ' ', port,
                        " typ ", CandidateTypeName(type));
  if (!relatedAddress.empty()) out += Cat(" raddr ", relatedAddress, " rport ", relatedPort);
  for (const auto& [name, value] : extensions) {
    out += Cat(' ', name);
    if (!value.empty()) out += Cat(' ', value);
  }
  return out;
}

std::optional<net::SocketAddress> Candidate::SocketAddress() const {
  auto a = net::SocketAddress::ParseIP(address, port);
  if (!a.ok()) return std::nullopt;
  return a.value();
}

bool Candidate::IsUDP() const { return EqualFoldASCII(transport, "udp"); }

bool Candidate::IsMDNS() const {
  constexpr std::string_view kSuffix = ".local";
  return address.size() > kSuffix.size() && EqualFoldASCII(address.substr(address.size() - kSuffix.size()), kSuffix);
}

std::optional<std::string> Candidate::Extension(std::string_view name) const {
  for (const auto& [n, v] : extensions) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace tavrin::rtc::ice
