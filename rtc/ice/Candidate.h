// An ICE candidate and its SDP attribute text (RFC 8839 §5.1):
//   candidate:<foundation> <component> <transport> <priority> <address>
//     <port> typ <type> [raddr <addr> rport <port>] *(<name> <value>)
// Browsers append extension pairs (generation, ufrag, network-id,
// network-cost, tcptype); they are kept verbatim so the text round-trips.
// The address stays text: an mDNS name ("<uuid>.local") is a valid
// candidate that our agent ignores, not a parse error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Result.h"
#include "rtc/net/SocketAddress.h"

namespace tavrin::rtc::ice {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeName(CandidateType type);

// RFC 8445 §5.1.2.1: (2^24)*type preference + (2^8)*local preference +
// (256 - component), type preferences host 126, prflx 110, srflx 100, relay 0.
uint32_t CandidatePriority(CandidateType type, uint16_t localPreference, uint16_t component = 1);

// A stable foundation: equal for candidates of one type, base and server
// (RFC 8445 §5.1.1.3), and no random draw to keep tests reproducible.
std::string CandidateFoundation(std::string_view type, std::string_view base, std::string_view server = {});

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport = "udp";  // as written ("udp", "UDP", "tcp")
  uint32_t priority = 0;
  std::string address;  // IP literal or host name
  uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::string relatedAddress;  // empty when absent
  uint16_t relatedPort = 0;
  std::vector<std::pair<std::string, std::string>> extensions;

  // Accepts the attribute value with or without a leading "a=" and
  // "candidate:" prefix.
  static Result<Candidate> Parse(std::string_view text);
  // "candidate:..." without "a=".
  std::string ToString() const;

  // The transport address when address is an IP literal.
  std::optional<net::SocketAddress> SocketAddress() const;
  bool IsUDP() const;
  // Multicast DNS names are what browsers use to hide local addresses.
  bool IsMDNS() const;
  std::optional<std::string> Extension(std::string_view name) const;

  bool operator==(const Candidate&) const = default;
};

}  // namespace tavrin::rtc::ice
