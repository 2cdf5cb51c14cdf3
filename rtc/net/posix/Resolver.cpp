#include "rtc/net/Resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/Str.h"

namespace tavrin::rtc::net {

Resolution Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error::New(Cat("resolve ", Quote(host), ": ", gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto a = SocketAddress::FromSockaddr(ai->ai_addr);
    if (!a.ok()) continue;
    const SocketAddress withPort = a->WithPort(port);
    if (std::find(out.begin(), out.end(), withPort) == out.end()) out.push_back(withPort);
  }
  freeaddrinfo(list);
  if (out.empty()) return Error::New(Cat("resolve ", Quote(host), ": no addresses"));
  std::stable_partition(out.begin(), out.end(), [](const SocketAddress& a) { return a.IsIPv4(); });
  return out;
}

}  // namespace tavrin::rtc::net
