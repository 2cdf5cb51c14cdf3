#include "rtc/net/Resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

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

std::shared_ptr<Mailbox<Resolution>> ResolveAsync(std::string host, uint16_t port) {
  auto box = Mailbox<Resolution>::Make();
  if (auto literal = SocketAddress::ParseIP(host, port); literal.ok()) {
    box->Put(std::vector<SocketAddress>{literal.value()});
    return box;
  }
  // Detached on purpose: getaddrinfo cannot be interrupted, and the mailbox
  // (shared with the thread) outlives a caller that gave up waiting.
  std::thread([box, host = std::move(host), port] { box->Put(Resolve(host, port)); }).detach();
  return box;
}

void ResolveAsync(std::string host, uint16_t port, std::function<void(Resolution)> done) {
  if (auto literal = SocketAddress::ParseIP(host, port); literal.ok()) {
    done(std::vector<SocketAddress>{literal.value()});
    return;
  }
  // Detached on purpose, as above: done is built to outlive its caller.
  std::thread([done = std::move(done), host = std::move(host), port] { done(Resolve(host, port)); }).detach();
}

}  // namespace tavrin::rtc::net
