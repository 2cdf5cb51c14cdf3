// STUN and TURN server URLs (RFC 7064, RFC 7065):
//   stun:host[:port]   stuns:host[:port]
//   turn:host[:port][?transport=udp|tcp]   turns:host[:port][?transport=...]
// host is a name, an IPv4 literal or a bracketed IPv6 literal. Default
// ports: 3478, and 5349 for the TLS schemes. The agent speaks plain "stun:"
// (server-reflexive candidates) and "turn:" over UDP (relay candidates);
// "stuns:", "turns:" and "?transport=tcp" are parsed and validated (the
// configuration also demands TURN credentials) but gather nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace tavrin::rtc::ice {

enum class ICEServerScheme { STUN, STUNS, TURN, TURNS };
enum class ICEServerTransport { UDP, TCP };

struct ICEServerURL {
  ICEServerScheme scheme = ICEServerScheme::STUN;
  std::string host;  // without brackets
  uint16_t port = 3478;
  ICEServerTransport transport = ICEServerTransport::UDP;

  static Result<ICEServerURL> Parse(std::string_view url);

  bool IsTURN() const { return scheme == ICEServerScheme::TURN || scheme == ICEServerScheme::TURNS; }
  bool IsSecure() const { return scheme == ICEServerScheme::STUNS || scheme == ICEServerScheme::TURNS; }
  std::string ToString() const;

  bool operator==(const ICEServerURL&) const = default;
};

}  // namespace tavrin::rtc::ice
