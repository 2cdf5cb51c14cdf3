// The machine's own addresses, the source of ICE host candidates.
#pragma once

#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/net/SocketAddress.h"

namespace tavrin::rtc::net {

struct InterfaceAddress {
  std::string name;      // "eth0"
  SocketAddress address;  // port 0
};

struct InterfaceFilter {
  // Loopback addresses are left out unless asked for (only tests ask: a
  // real viewer never reaches us through them).
  bool includeLoopback = false;
  bool includeIPv6 = true;
};

// Addresses of interfaces that are up, IPv4 first, then IPv6, each in the
// system's order. IPv6 link-local addresses are skipped: replying from them
// needs a scope id, which candidates cannot carry.
Result<std::vector<InterfaceAddress>> EnumerateInterfaces(const InterfaceFilter& filter = {});

}  // namespace tavrin::rtc::net
