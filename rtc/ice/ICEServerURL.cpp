#include "rtc/ice/ICEServerURL.h"

#include <charconv>

#include "common/Str.h"

namespace tavrin::rtc::ice {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validHostName(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validIPv6Literal(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
    if (!ok) return false;
  }
  return h.find(':') != std::string_view::npos;
}

}  // namespace

Result<ICEServerURL> ICEServerURL::Parse(std::string_view url) {
  auto fail = [&](std::string_view why) { return Error::New(Cat("invalid ICE server URL ", Quote(url), ": ", why)); };
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return fail("missing scheme");
  const std::string scheme = lower(url.substr(0, colon));
  ICEServerURL u;
  if (scheme == "stun") {
    u.scheme = ICEServerScheme::STUN;
  } else if (scheme == "stuns") {
    u.scheme = ICEServerScheme::STUNS;
  } else if (scheme == "turn") {
    u.scheme = ICEServerScheme::TURN;
  } else if (scheme == "turns") {
    u.scheme = ICEServerScheme::TURNS;
  } else {
    return fail("unknown scheme");
  }
  u.port = u.IsSecure() ? 5349 : 3478;
  u.transport = u.scheme == ICEServerScheme::TURNS ? ICEServerTransport::TCP : ICEServerTransport::UDP;

  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) return fail("authority form (\"//\") is not allowed");
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!u.IsTURN()) return fail("query is only allowed for TURN");
  }

  std::string_view portText;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
    u.host = rest.substr(1, close - 1);
    if (!validIPv6Literal(u.host)) return fail("bad IPv6 literal");
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("junk after host");
      portText = after.substr(1);
      if (portText.empty()) return fail("empty port");
    }
  } else {
    const size_t pc = rest.find(':');
    u.host = rest.substr(0, pc);
    if (pc != std::string_view::npos) {
      portText = rest.substr(pc + 1);
      if (portText.empty()) return fail("empty port");
    }
    if (!validHostName(u.host)) return fail("bad host");
  }
  if (!portText.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      return fail("bad port");
    }
    u.port = static_cast<uint16_t>(port);
  }
  if (!query.empty()) {
    const std::string q = lower(query);
    if (q == "transport=udp") {
      u.transport = ICEServerTransport::UDP;
    } else if (q == "transport=tcp") {
      u.transport = ICEServerTransport::TCP;
    } else {
      return fail("unsupported query");
    }
  }
  return u;
}

std::string ICEServerURL::ToString() const {
  static constexpr std::string_view kSchemes[] = {"stun", "stuns", "turn", "turns"};
  const bool v6 = host.find(':') != std::string::npos;
  std::string out = Cat(kSchemes[static_cast<int>(scheme)], ':', v6 ? "[" : "", host, v6 ? "]" : "", ':', port);
  if (IsTURN()) out += transport == ICEServerTransport::UDP ? "?transport=udp" : "?transport=tcp";
  return out;
}

}  // namespace tavrin::rtc::ice
