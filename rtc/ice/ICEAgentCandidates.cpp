// The ICE agent's candidates: gathering our own, taking the peer's, and
// pairing them (RFC 8445 §5, §6.1.2).
#include <algorithm>

#include "common/Str.h"
#include "rtc/ice/ICEAgent.h"

namespace tavrin::rtc::ice {

void ICEAgent::StartGathering(const std::vector<net::SocketAddress>& hostAddresses,
                              const std::vector<net::SocketAddress>& stunServers, SteadyTime now,
                              const std::vector<TURNServer>& turnServers) {
  lastNow_ = now;
  if (gatheringStarted_ || state_ == ConnectionState::Closed) return;
  gatheringStarted_ = true;
  // Earlier addresses are preferred (RFC 8445 §5.1.2.1: one local
  // preference per interface).
  uint16_t preference = 65535;
  std::vector<net::SocketAddress> bases;
  for (const net::SocketAddress& a : hostAddresses) {
    if (a.IsUnspecified() || localIndexOf(a)) continue;
    addLocalHost(a, preference--);
    bases.push_back(a);
  }
  std::vector<net::SocketAddress> servers;
  for (const net::SocketAddress& s : stunServers) {
    if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
  }
  gatherer_.Start(bases, servers, config_.gatheringTimeout, config_.random, now);
  startRelays(bases, turnServers, now);
  checkGatheringDone();
  pace(now);
  updateState(now);
}

void ICEAgent::addLocalHost(const net::SocketAddress& address, uint16_t localPreference) {
  Candidate c;
  c.foundation = CandidateFoundation("host", address.IPString());
  c.priority = CandidatePriority(CandidateType::Host, localPreference);
  c.address = address.IPString();
  c.port = address.port();
  c.type = CandidateType::Host;
  locals_.push_back(LocalCandidate{c, address, localPreference, std::nullopt});
  localCandidates_.push_back(c);
  events_.push_back(LocalCandidateEvent{c});
  for (size_t r = 0; r < remotes_.size(); ++r) pairRemote(r);  // existing pairs are kept as they are
}

void ICEAgent::addServerReflexive(const Gatherer::Mapping& m) {
  // RFC 8445 §5.1.3: a mapped address equal to a host candidate (no NAT)
  // or to an earlier server-reflexive one adds nothing.
  for (const Candidate& c : localCandidates_) {
    if (c.SocketAddress() == m.mapped) return;
  }
  auto base = localIndexOf(m.base);
  if (!base) return;
  Candidate c;
  c.foundation = CandidateFoundation("srflx", m.base.IPString(), m.server.ToString());
  c.priority = CandidatePriority(CandidateType::ServerReflexive, locals_[*base].localPreference);
  c.address = m.mapped.IPString();
  c.port = m.mapped.port();
  c.type = CandidateType::ServerReflexive;
  c.relatedAddress = m.base.IPString();
  c.relatedPort = m.base.port();
  // Not paired: checks leave from the base, so its host pairs cover it
  // (RFC 8445 §6.1.2.4).
  localCandidates_.push_back(c);
  events_.push_back(LocalCandidateEvent{c});
}

void ICEAgent::checkGatheringDone() {
  if (!gatheringStarted_ || gatheringDone_ || !gatherer_.Done() || !relaysSettled()) return;
  gatheringDone_ = true;
  events_.push_back(GatheringCompleteEvent{});
}

void ICEAgent::SetRemoteCredentials(std::string ufrag, std::string password, SteadyTime now) {
  lastNow_ = now;
  if (state_ == ConnectionState::Closed) return;
  remote_ = Credentials{std::move(ufrag), std::move(password)};
  updateState(now);
  pace(now);
}

bool ICEAgent::AddRemoteCandidate(const Candidate& candidate, SteadyTime now) {
  lastNow_ = now;
  if (state_ == ConnectionState::Closed) return false;
  // mDNS is disabled: such names are never resolved, the candidate is
  // dropped without failing anything.
  if (candidate.component != 1 || !candidate.IsUDP() || candidate.IsMDNS()) return false;
  auto address = candidate.SocketAddress();
  if (!address || address->IsUnspecified() || address->port() == 0) return false;
  if (!addRemote(candidate, *address)) return false;
  updateState(now);
  pace(now);
  return true;
}

void ICEAgent::SetRemoteEndOfCandidates(SteadyTime now) {
  lastNow_ = now;
  remoteEndOfCandidates_ = true;
  updateState(now);
}

std::optional<size_t> ICEAgent::addRemote(Candidate candidate, const net::SocketAddress& address) {
  if (auto r = remoteIndexOf(address)) {
    // A peer-reflexive guess replaced by what the peer signals (RFC 8445
    // §7.3.1.3 keeps the signalled priority authoritative).
    RemoteCandidate& existing = remotes_[*r];
    if (existing.candidate.type == CandidateType::PeerReflexive && candidate.type != CandidateType::PeerReflexive) {
      existing.candidate = std::move(candidate);
      checkList_.SetRemotePriority(*r, existing.candidate.priority, role_);
    }
    return r;
  }
  if (remotes_.size() >= kMaxRemoteCandidates) return std::nullopt;
  remotes_.push_back(RemoteCandidate{std::move(candidate), address});
  pairRemote(remotes_.size() - 1);
  return remotes_.size() - 1;
}

void ICEAgent::pairRemote(size_t r) {
  const RemoteCandidate& remote = remotes_[r];
  for (size_t l = 0; l < locals_.size(); ++l) {
    const LocalCandidate& local = locals_[l];
    // Loopback only talks to loopback, and the kernel refuses the rest.
    if (local.address.family() != remote.address.family()) continue;
    if (local.address.IsLoopback() != remote.address.IsLoopback()) continue;
    CandidatePair p;
    p.local = l;
    p.remote = r;
    p.localAddress = local.address;
    p.remoteAddress = remote.address;
    p.localPriority = local.candidate.priority;
    p.remotePriority = remote.candidate.priority;
    p.foundation = Cat(local.candidate.foundation, ':', remote.candidate.foundation);
    checkList_.Add(std::move(p), role_);
  }
}

std::optional<size_t> ICEAgent::localIndexOf(const net::SocketAddress& address) const {
  for (size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].address == address) return i;
  }
  return std::nullopt;
}

std::optional<size_t> ICEAgent::remoteIndexOf(const net::SocketAddress& address) const {
  for (size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].address == address) return i;
  }
  return std::nullopt;
}

}  // namespace tavrin::rtc::ice
