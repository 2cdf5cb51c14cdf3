// The ICE agent's relays (RFC 8445 §5.1.1.2 with RFC 8656): one TURN
// allocation per host base and server, its relayed address announced as a
// relay candidate, and ICE's own datagrams from that candidate sent through
// the server.
#include <algorithm>

#include "rtc/ice/ICEAgent.h"

namespace tavrin::rtc::ice {

void ICEAgent::startRelays(const std::vector<net::SocketAddress>& bases, const std::vector<TURNServer>& servers,
                           SteadyTime now) {
  std::vector<TURNServer> unique;
  for (const TURNServer& s : servers) {
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
  }
  for (const net::SocketAddress& base : bases) {
    // As for STUN servers: no server is reached through loopback or
    // link-local bases.
    if (base.IsLoopback() || base.IsLinkLocal()) continue;
    const auto local = localIndexOf(base);
    for (const TURNServer& server : unique) {
      if (server.address.family() != base.family()) continue;
      auto allocation = std::make_unique<TURNAllocation>(base, server, config_.random, transmits_);
      allocation->Start(now, now + config_.gatheringTimeout);
      relays_.push_back(Relay{std::move(allocation), local ? locals_[*local].localPreference : uint16_t{0}, std::nullopt, false});
    }
  }
}

bool ICEAgent::relaysSettled() const {
  return std::none_of(relays_.begin(), relays_.end(), [](const Relay& r) {
    return r.allocation->state() == TURNAllocation::State::Allocating;
  });
}

void ICEAgent::updateRelays() {
  for (size_t i = 0; i < relays_.size(); ++i) {
    Relay& relay = relays_[i];
    const TURNAllocation& a = *relay.allocation;
    if (a.state() == TURNAllocation::State::Ready && !relay.local && !gatheringDone_) {
      // RFC 8445 §5.1.1.2: the allocation also tells our server-reflexive
      // address, a candidate of its own unless a STUN server found it.
      addServerReflexive(Gatherer::Mapping{a.base(), a.server().address, a.mapped()});
      Candidate c;
      c.foundation = CandidateFoundation("relay", a.base().IPString(), a.server().address.ToString());
      c.priority = CandidatePriority(CandidateType::Relay, relay.localPreference);
      c.address = a.relayed().IPString();
      c.port = a.relayed().port();
      c.type = CandidateType::Relay;
      // RFC 8839 §5.1: a relay candidate's related address is the mapped one.
      c.relatedAddress = a.mapped().IPString();
      c.relatedPort = a.mapped().port();
      relay.local = locals_.size();
      locals_.push_back(LocalCandidate{c, a.relayed(), relay.localPreference, i});
      localCandidates_.push_back(c);
      events_.push_back(LocalCandidateEvent{c});
      for (size_t r = 0; r < remotes_.size(); ++r) pairRemote(r);
    } else if (a.state() == TURNAllocation::State::Failed && relay.local && !relay.lost) {
      // The relayed address is gone: nothing left to check through it.
      relay.lost = true;
      for (size_t p = 0; p < checkList_.size(); ++p) {
        CandidatePair& pair = checkList_[p];
        if (pair.local == *relay.local && pair.state != PairState::Succeeded) pair.state = PairState::Failed;
      }
    }
  }
  checkGatheringDone();
}

std::optional<size_t> ICEAgent::relayOf(const net::SocketAddress& local) const {
  const auto index = localIndexOf(local);
  if (!index) return std::nullopt;
  return locals_[*index].relay;
}

void ICEAgent::transmit(Transmit t) {
  if (const auto relay = relayOf(t.local)) {
    if (auto wrapped = relays_[*relay].allocation->SendTo(t.remote, t.bytes, lastNow_)) {
      transmits_.push_back(std::move(*wrapped));
    }
    return;
  }
  transmits_.push_back(std::move(t));
}

}  // namespace tavrin::rtc::ice
