#include "rtc/ice/CheckList.h"

#include <algorithm>

namespace tavrin::rtc::ice {

uint64_t PairPriority(uint32_t g, uint32_t d) {
  return (uint64_t{std::min(g, d)} << 32) + 2 * uint64_t{std::max(g, d)} + (g > d ? 1 : 0);
}

namespace {

uint64_t priorityFor(const CandidatePair& p, Role role) {
  return role == Role::Controlling ? PairPriority(p.localPriority, p.remotePriority)
                                   : PairPriority(p.remotePriority, p.localPriority);
}

}  // namespace

std::optional<size_t> CheckList::Add(CandidatePair pair, Role role) {
  if (auto existing = Find(pair.localAddress, pair.remoteAddress)) return existing;
  if (pairs_.size() >= kMaxPairs) return std::nullopt;
  pair.priority = priorityFor(pair, role);
  // RFC 8445 §6.1.2.6: one pair per foundation starts Waiting, the rest
  // wait Frozen until a pair of their foundation succeeds.
  const bool foundationActive = std::any_of(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
    return p.foundation == pair.foundation && p.state != PairState::Failed;
  });
  pair.state = foundationActive ? PairState::Frozen : PairState::Waiting;
  pairs_.push_back(std::move(pair));
  return pairs_.size() - 1;
}

std::optional<size_t> CheckList::Find(const net::SocketAddress& local, const net::SocketAddress& remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].localAddress == local && pairs_[i].remoteAddress == remote) return i;
  }
  return std::nullopt;
}

void CheckList::Reprioritize(Role role) {
  for (CandidatePair& p : pairs_) p.priority = priorityFor(p, role);
}

void CheckList::SetRemotePriority(size_t remote, uint32_t priority, Role role) {
  for (CandidatePair& p : pairs_) {
    if (p.remote == remote) {
      p.remotePriority = priority;
      p.priority = priorityFor(p, role);
    }
  }
}

void CheckList::Trigger(size_t pair) {
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) triggered_.push_back(pair);
}

void CheckList::TriggerFirst(size_t pair) {
  triggered_.erase(std::remove(triggered_.begin(), triggered_.end(), pair), triggered_.end());
  triggered_.push_front(pair);
}

std::optional<size_t> CheckList::NextTriggered() {
  while (!triggered_.empty()) {
    const size_t i = triggered_.front();
    triggered_.pop_front();
    // A queued pair may have been settled by a response in the meantime;
    // nominations are sent whatever the state.
    if (pairs_[i].nominating || pairs_[i].state == PairState::Waiting || pairs_[i].state == PairState::Frozen) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> CheckList::NextOrdinary(uint64_t floor) const {
  for (PairState wanted : {PairState::Waiting, PairState::Frozen}) {
    std::optional<size_t> best;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].state != wanted || pairs_[i].priority <= floor) continue;
      if (!best || pairs_[i].priority > pairs_[*best].priority) best = i;
    }
    if (best) return best;
  }
  return std::nullopt;
}

bool CheckList::HasWork(uint64_t floor) const {
  if (!triggered_.empty()) return true;
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
    return (p.state == PairState::Waiting || p.state == PairState::Frozen) && p.priority > floor;
  });
}

void CheckList::Unfreeze(const std::string& foundation) {
  for (CandidatePair& p : pairs_) {
    if (p.state == PairState::Frozen && p.foundation == foundation) p.state = PairState::Waiting;
  }
}

}  // namespace tavrin::rtc::ice
