#include "rtc/net/Interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/Str.h"

namespace tavrin::rtc::net {

Result<std::vector<InterfaceAddress>> EnumerateInterfaces(const InterfaceFilter& filter) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::New(Cat("getifaddrs: ", std::strerror(errno)));
  std::vector<InterfaceAddress> v4, v6;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && (family != AF_INET6 || !filter.includeIPv6)) continue;
    auto address = SocketAddress::FromSockaddr(ifa->ifa_addr);
    if (!address.ok()) continue;
    const bool loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0 || address->IsLoopback();
    if (loopback && !filter.includeLoopback) continue;
    if (address->IsIPv6() && address->IsLinkLocal()) continue;
    if (address->IsUnspecified()) continue;
    (address->IsIPv4() ? v4 : v6).push_back(InterfaceAddress{ifa->ifa_name, address.value()});
  }
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace tavrin::rtc::net
