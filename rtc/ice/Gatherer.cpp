#include "rtc/ice/Gatherer.h"

#include <algorithm>

namespace tavrin::rtc::ice {

namespace {

// RFC 8489 §6.2.1 starts at 500 ms; the cap keeps a few tries inside the
// gathering deadline.
constexpr RetransmitPolicy kGatherPolicy{std::chrono::milliseconds(500), std::chrono::milliseconds(1600), 7};

}  // namespace

void Gatherer::Start(const std::vector<net::SocketAddress>& bases, const std::vector<net::SocketAddress>& servers,
                     Nanoseconds timeout, const RandomSource& random, SteadyTime now) {
  started_ = true;
  deadline_ = now + timeout;
  for (const net::SocketAddress& base : bases) {
    // A server is never reached through loopback or link-local bases.
    if (base.IsLoopback() || base.IsLinkLocal()) continue;
    for (const net::SocketAddress& server : servers) {
      if (server.family() != base.family()) continue;
      const stun::TransactionID id = RandomTransactionID(random);
      // No credentials: STUN servers answer plain Binding requests.
      stun::Message m(stun::Method::Binding, stun::Class::Request, id);
      requests_.push_back(Request{id, base, server, m.Encode({}, true), std::nullopt, false});
    }
  }
}

bool Gatherer::Done() const {
  return std::all_of(requests_.begin(), requests_.end(), [](const Request& r) { return r.done; });
}

bool Gatherer::HasUnsent() const {
  return std::any_of(requests_.begin(), requests_.end(),
                     [](const Request& r) { return !r.done && !r.timer; });
}

std::optional<Transmit> Gatherer::SendNext(SteadyTime now) {
  for (Request& r : requests_) {
    if (r.done || r.timer) continue;
    r.timer.emplace(kGatherPolicy, now);
    return Transmit{r.base, r.server, r.bytes};
  }
  return std::nullopt;
}

void Gatherer::HandleTimeout(SteadyTime now, std::vector<Transmit>& out) {
  for (Request& r : requests_) {
    if (r.done) continue;
    if (now >= deadline_) {
      r.done = true;
      continue;
    }
    if (!r.timer) continue;
    switch (r.timer->OnTimeout(now)) {
      case RetransmitTimer::Step::Resend:
        out.push_back(Transmit{r.base, r.server, r.bytes});
        break;
      case RetransmitTimer::Step::GiveUp:
        r.done = true;
        break;
      case RetransmitTimer::Step::Nothing:
        break;
    }
  }
}

SteadyTime Gatherer::NextTimeout() const {
  SteadyTime next = SteadyTime::max();
  for (const Request& r : requests_) {
    if (r.done) continue;
    next = std::min(next, deadline_);
    if (r.timer) next = std::min(next, r.timer->Next());
  }
  return next;
}

bool Gatherer::Owns(const stun::TransactionID& id) const {
  return std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == id; });
}

std::optional<Gatherer::Mapping> Gatherer::HandleResponse(const stun::Message& response) {
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return r.id == response.transactionID(); });
  if (it == requests_.end() || it->done) return std::nullopt;
  it->done = true;
  if (response.cls() != stun::Class::SuccessResponse) return std::nullopt;
  auto mapped = response.XORMappedAddress();
  if (!mapped) return std::nullopt;
  return Mapping{it->base, it->server, *mapped};
}

}  // namespace tavrin::rtc::ice
