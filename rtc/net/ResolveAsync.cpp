#include "rtc/net/Resolver.h"

#include <memory>

#include "common/DetachedTask.h"

// The asynchronous half of the resolver, the same on every platform; the
// blocking Resolve is in posix/ and win/.
namespace tavrin::rtc::net {

std::shared_ptr<Mailbox<Resolution>> ResolveAsync(std::string host, uint16_t port) {
  auto box = Mailbox<Resolution>::Make();
  if (auto literal = SocketAddress::ParseIP(host, port); literal.ok()) {
    box->Put(std::vector<SocketAddress>{literal.value()});
    return box;
  }
  // Detached on purpose: the system resolver cannot be interrupted, and the
  // mailbox (shared with the thread) outlives a caller that gave up waiting.
  if (Error err = StartDetachedTask([box, host = std::move(host), port] { box->Put(Resolve(host, port)); })) {
    box->Put(err);
  }
  return box;
}

void ResolveAsync(std::string host, uint16_t port, std::function<void(Resolution)> done) {
  if (auto literal = SocketAddress::ParseIP(host, port); literal.ok()) {
    done(std::vector<SocketAddress>{literal.value()});
    return;
  }
  // Detached on purpose, as above: done is built to outlive its caller.
  auto shared = std::make_shared<std::function<void(Resolution)>>(std::move(done));
  if (Error err = StartDetachedTask([shared, host = std::move(host), port] { (*shared)(Resolve(host, port)); })) {
    (*shared)(err);
  }
}

}  // namespace tavrin::rtc::net
