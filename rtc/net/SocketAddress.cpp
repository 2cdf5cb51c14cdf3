#include "rtc/net/SocketAddress.h"

#include <charconv>
#include <cstring>

#include "SystemSockets.h"  // posix/ or win/, chosen by the build
#include "common/Str.h"

namespace tavrin::rtc::net {

namespace {

bool isV4Mapped(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

SocketAddress SocketAddress::IPv4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddress a;
  a.family_ = Family::IPv4;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::IPv6(const std::array<uint8_t, 16>& ip, uint16_t port) {
  if (isV4Mapped(ip)) return IPv4({ip[12], ip[13], ip[14], ip[15]}, port);
  SocketAddress a;
  a.family_ = Family::IPv6;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

Result<SocketAddress> SocketAddress::ParseIP(std::string_view ip, uint16_t port) {
  // inet_pton needs a terminated string and rejects zone suffixes, which we
  // do not support (link-local addresses are never gathered).
  std::string text(ip);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return IPv4(v4, port);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return IPv6(v6, port);
  return Error::New(Cat("invalid IP address ", Quote(ip)));
}

Result<SocketAddress> SocketAddress::Parse(std::string_view hostPort) {
  std::string_view host;
  std::string_view portText;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
      return Error::New(Cat("invalid address ", Quote(hostPort)));
    }
    host = hostPort.substr(1, close - 1);
    portText = hostPort.substr(close + 2);
  } else {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || hostPort.find(':') != colon) {
      return Error::New(Cat("invalid address ", Quote(hostPort)));
    }
    host = hostPort.substr(0, colon);
    portText = hostPort.substr(colon + 1);
  }
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return Error::New(Cat("invalid port in ", Quote(hostPort)));
  }
  return ParseIP(host, port);
}

Result<SocketAddress> SocketAddress::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return Error::New("no address");
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return IPv4(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> ip{};
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    return IPv6(ip, ntohs(in6.sin6_port));
  }
  return Error::New(Cat("unsupported address family ", static_cast<int>(sa->sa_family)));
}

unsigned SocketAddress::ToSockaddr(sockaddr_storage* out, bool forIPv6Socket) const {
  std::memset(out, 0, sizeof *out);
  if (IsIPv4() && !forIPv6Socket) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, ip_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  if (IsIPv4()) {
    uint8_t* b = reinterpret_cast<uint8_t*>(&in6->sin6_addr);
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(b + 12, ip_.data(), 4);
  } else {
    std::memcpy(&in6->sin6_addr, ip_.data(), 16);
  }
  return sizeof(sockaddr_in6);
}

SocketAddress SocketAddress::WithPort(uint16_t port) const {
  SocketAddress a = *this;
  a.port_ = port;
  return a;
}

bool SocketAddress::IsLoopback() const {
  if (IsIPv4()) return ip_[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip_ == kLoop;
}

bool SocketAddress::IsLinkLocal() const {
  if (IsIPv4()) return ip_[0] == 169 && ip_[1] == 254;
  return ip_[0] == 0xfe && (ip_[1] & 0xc0) == 0x80;
}

bool SocketAddress::IsUnspecified() const {
  const size_t n = IsIPv4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (ip_[i] != 0) return false;
  }
  return true;
}

std::string SocketAddress::IPString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(IsIPv4() ? AF_INET : AF_INET6, ip_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::ToString() const {
  if (IsIPv4()) return Cat(IPString(), ':', port_);
  return Cat('[', IPString(), "]:", port_);
}

}  // namespace tavrin::rtc::net
