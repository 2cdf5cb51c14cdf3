// Host-name resolution for STUN servers, off the caller's thread: the
// system resolver can block for seconds, which must never stall a
// peer-connection call. Each lookup runs on a short-lived thread of its own
// and drops its answer into a Mailbox; a caller that stopped waiting simply
// lets go of the mailbox and the thread ends on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Mailbox.h"
#include "common/Result.h"
#include "rtc/net/SocketAddress.h"

namespace tavrin::rtc::net {

using Resolution = Result<std::vector<SocketAddress>>;

// Every UDP address of host (a name or an IP literal) with the port, IPv4
// ones first. An IP literal is answered at once without a thread.
std::shared_ptr<Mailbox<Resolution>> ResolveAsync(std::string host, uint16_t port);

// The same, handing the answer to done: at once on this thread for an IP
// literal, else on the lookup's thread. done must not block and must stay
// safe to call however late the answer comes.
void ResolveAsync(std::string host, uint16_t port, std::function<void(Resolution)> done);

// The blocking lookup the thread runs (exposed for tests).
Resolution Resolve(const std::string& host, uint16_t port);

}  // namespace tavrin::rtc::net
