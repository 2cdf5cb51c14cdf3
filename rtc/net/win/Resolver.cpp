/*
 * Turns a host name into a list of distinct UDP addresses with the given port, IPv4 first. The
 * system lookup blocks the calling thread until it has an answer, and a lookup that yields no
 * usable address is an error, so a successful result is not empty.
 */
#include "rtc/net/Resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "common/Str.h"
#include "platform/win/WinText.h"
#include "rtc/net/win/Winsock.h"

namespace tavrin::rtc::net {

Resolution Resolve(const std::string& host, uint16_t port) {
  // An empty name would be this machine to GetAddrInfoW; it names no server.
  if (host.empty()) return Error::New(Cat("resolve ", Quote(host), ": no host name"));
  if (Error err = win::EnsureWinsock()) return err;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the lookup from repeating an address for each type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  ADDRINFOW* list = nullptr;
  // The wide form: host names may be internationalised.
  const int rc = ::GetAddrInfoW(platform::win::Widen(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) return win::SocketError(Cat("resolve ", Quote(host)), rc);
  std::vector<SocketAddress> out;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto a = SocketAddress::FromSockaddr(ai->ai_addr);
    if (!a.ok()) continue;
    const SocketAddress withPort = a->WithPort(port);
    if (std::find(out.begin(), out.end(), withPort) == out.end()) out.push_back(withPort);
  }
  ::FreeAddrInfoW(list);
  if (out.empty()) return Error::New(Cat("resolve ", Quote(host), ": no addresses"));
  // Stable, so the system's order survives within each family: v6a, v4a, v6b, v4b becomes v4a,
  // v4b, v6a, v6b.
  std::stable_partition(out.begin(), out.end(), [](const SocketAddress& a) { return a.IsIPv4(); });
  return out;
}

}  // namespace tavrin::rtc::net
