// The candidate pairs of our single data stream (BUNDLE, rtcp-mux: one
// component), their RFC 8445 priorities and states, and the order checks
// are taken in: the triggered-check queue first, then the best Waiting
// pair, then the best Frozen one (RFC 8445 §6.1.4.2, with one check list).
// Pairs are never removed, so an index stays valid for the agent's life.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice/ICETypes.h"
#include "rtc/net/SocketAddress.h"

namespace tavrin::rtc::ice {

enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };

struct CandidatePair {
  size_t local = 0;   // index of the agent's local candidate (its base)
  size_t remote = 0;  // index of the agent's remote candidate
  net::SocketAddress localAddress;
  net::SocketAddress remoteAddress;
  uint32_t localPriority = 0;
  uint32_t remotePriority = 0;
  std::string foundation;  // local + remote foundation
  uint64_t priority = 0;
  PairState state = PairState::Frozen;
  // Controlled side: USE-CANDIDATE arrived before our own check succeeded
  // (RFC 8445 §7.3.1.5); nominate once it does.
  bool nominateOnSuccess = false;
  // Controlling side: the next check on this pair carries USE-CANDIDATE.
  bool nominating = false;
  bool nominated = false;
  // We answered an authenticated check of the peer's on it: the peer has
  // found the pair working, whatever our own check says yet.
  bool answered = false;
};

// RFC 8445 §6.1.2.3: 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0), G being the
// controlling agent's candidate priority.
uint64_t PairPriority(uint32_t controlling, uint32_t controlled);

class CheckList {
 public:
  // Upper bound on pairs (RFC 8445 §6.1.2.5 suggests 100); further pairs are
  // refused, lowest priority first having been formed last anyway.
  static constexpr size_t kMaxPairs = 100;

  // Adds a pair unless one with the same addresses exists; returns its index
  // either way, nullopt when the list is full.
  std::optional<size_t> Add(CandidatePair pair, Role role);
  std::optional<size_t> Find(const net::SocketAddress& local, const net::SocketAddress& remote) const;

  CandidatePair& operator[](size_t i) { return pairs_[i]; }
  const CandidatePair& operator[](size_t i) const { return pairs_[i]; }
  size_t size() const { return pairs_.size(); }
  const std::vector<CandidatePair>& pairs() const { return pairs_; }

  // After a role switch or a candidate's priority change.
  void Reprioritize(Role role);
  void SetRemotePriority(size_t remote, uint32_t priority, Role role);

  void Trigger(size_t pair);
  // Nominations jump the queue: they decide the selected pair.
  void TriggerFirst(size_t pair);
  // The next triggered check still worth sending.
  std::optional<size_t> NextTriggered();
  // The best Waiting pair, else the best Frozen one, with priority above
  // floor (pairs at or below it are not worth checking once a pair is
  // selected); nullopt when none.
  std::optional<size_t> NextOrdinary(uint64_t floor) const;
  bool HasWork(uint64_t floor) const;
  // Success on one pair thaws the Frozen pairs of its foundation.
  void Unfreeze(const std::string& foundation);
  void ClearTriggered() { triggered_.clear(); }

 private:
  std::vector<CandidatePair> pairs_;
  std::deque<size_t> triggered_;
};

}  // namespace tavrin::rtc::ice
