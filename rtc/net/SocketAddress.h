// An IPv4 or IPv6 address with a UDP port: the transport address every rtc
// layer (STUN's XOR-MAPPED-ADDRESS, ICE candidates, the socket edge) speaks.
// A plain value; IPv4-mapped IPv6 addresses are folded to IPv4 on the way
// in, so one peer never shows up under two spellings.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Result.h"

struct sockaddr;
struct sockaddr_storage;

namespace tavrin::rtc::net {

enum class Family : uint8_t { IPv4 = 4, IPv6 = 6 };

class SocketAddress {
 public:
  SocketAddress() = default;  // 0.0.0.0:0
  static SocketAddress IPv4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddress IPv6(const std::array<uint8_t, 16>& ip, uint16_t port);

  // An IP literal ("192.0.2.1", "2001:db8::1", IPv6 without brackets).
  static Result<SocketAddress> ParseIP(std::string_view ip, uint16_t port);
  // "192.0.2.1:3478" or "[2001:db8::1]:3478".
  static Result<SocketAddress> Parse(std::string_view hostPort);

  // From a kernel address (AF_INET or AF_INET6); nil-port result on other families.
  static Result<SocketAddress> FromSockaddr(const sockaddr* sa);
  // Writes the address for AF_INET or AF_INET6 sockets; returns its length.
  // IPv4 addresses are written v4-mapped when the socket is AF_INET6.
  unsigned ToSockaddr(sockaddr_storage* out, bool forIPv6Socket) const;

  Family family() const { return family_; }
  bool IsIPv4() const { return family_ == Family::IPv4; }
  bool IsIPv6() const { return family_ == Family::IPv6; }
  uint16_t port() const { return port_; }
  SocketAddress WithPort(uint16_t port) const;
  // 4 bytes used for IPv4, all 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return ip_; }

  bool IsLoopback() const;
  bool IsLinkLocal() const;  // fe80::/10 and 169.254/16
  bool IsUnspecified() const;

  std::string IPString() const;  // "192.0.2.1", "2001:db8::1"
  std::string ToString() const;  // "192.0.2.1:80", "[2001:db8::1]:80"

  auto operator<=>(const SocketAddress&) const = default;
  bool SameIP(const SocketAddress& o) const { return family_ == o.family_ && ip_ == o.ip_; }

 private:
  Family family_ = Family::IPv4;
  std::array<uint8_t, 16> ip_{};
  uint16_t port_ = 0;
};

}  // namespace tavrin::rtc::net
