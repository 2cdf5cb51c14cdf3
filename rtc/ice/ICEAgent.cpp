#include "rtc/ice/ICEAgent.h"

#include <algorithm>

#include "common/Str.h"

namespace tavrin::rtc::ice {

std::string_view ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Checking:
      return "checking";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Completed:
      return "completed";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  return "new";
}

ICEAgent::ICEAgent(ICEAgentConfig config) : config_(std::move(config)), role_(config_.role) {
  if (!config_.random) config_.random = CryptoRandom();
  // RFC 8445 §5.3: at least 24 bits of ufrag and 128 bits of password; we
  // give 96 and 192.
  local_.ufrag = config_.localUfrag.empty() ? RandomICEString(config_.random, 16) : config_.localUfrag;
  local_.password = config_.localPassword.empty() ? RandomICEString(config_.random, 32) : config_.localPassword;
  tieBreaker_ = config_.random();
}

std::optional<SelectedPair> ICEAgent::Selected() const {
  if (!selected_) return std::nullopt;
  const CandidatePair& p = checkList_[*selected_];
  return SelectedPair{locals_[p.local].candidate, remotes_[p.remote].candidate, p.localAddress, p.remoteAddress};
}

// ---- input ---------------------------------------------------------------

std::optional<Receive> ICEAgent::HandleReceive(const Receive& in) {
  lastNow_ = in.now;
  if (state_ == ConnectionState::Closed) return std::nullopt;
  std::optional<Receive> out;
  bool handled = false;
  for (Relay& relay : relays_) {
    if (!relay.allocation->Owns(in.local, in.remote)) continue;
    const TURNAllocation::Inbound inbound = relay.allocation->HandleReceive(in.bytes, in.now);
    if (inbound.verdict == TURNAllocation::Verdict::NotOurs) break;  // e.g. the server also answers as STUN
    handled = true;
    updateRelays();
    if (inbound.verdict == TURNAllocation::Verdict::Relayed) {
      // The datagram as the peer sent it to our relayed address.
      const Receive relayed{relay.allocation->relayed(), inbound.peer, inbound.bytes, in.now};
      if (!receive(relayed)) out = relayed;
    }
    break;
  }
  if (!handled && !receive(in)) out = in;
  updateState(in.now);
  // Triggered checks and nominations leave at once when pacing allows.
  pace(in.now);
  return out;
}

bool ICEAgent::receive(const Receive& in) {
  if (selected_ && in.remote == checkList_[*selected_].remoteAddress) {
    lastReceived_ = in.now;
    if (state_ == ConnectionState::Disconnected) setState(ConnectionState::Connected);
  }
  if (!stun::IsSTUN(in.bytes)) return false;
  auto message = stun::Message::Decode(in.bytes);
  if (message.ok()) handleSTUN(in, message.value());
  if (state_ != ConnectionState::Failed) maybeNominate(in.now);
  return true;
}

std::optional<Transmit> ICEAgent::Send(std::vector<uint8_t> payload) {
  if (!selected_ || state_ == ConnectionState::Closed) return std::nullopt;
  const CandidatePair& p = checkList_[*selected_];
  if (const auto relay = locals_[p.local].relay) {
    return relays_[*relay].allocation->SendTo(p.remoteAddress, payload, lastNow_);
  }
  return Transmit{p.localAddress, p.remoteAddress, std::move(payload)};
}

bool ICEAgent::IsCheckedRemote(const net::SocketAddress& remote) const {
  if (selected_ && checkList_[*selected_].remoteAddress == remote) return true;
  return std::any_of(checkList_.pairs().begin(), checkList_.pairs().end(), [&](const CandidatePair& p) {
    return p.remoteAddress == remote && (p.state == PairState::Succeeded || p.answered);
  });
}

void ICEAgent::HandleTimeout(SteadyTime now) {
  lastNow_ = now;
  if (state_ == ConnectionState::Closed) return;
  std::vector<Transmit> resend;
  gatherer_.HandleTimeout(now, resend);
  for (Relay& relay : relays_) relay.allocation->HandleTimeout(now);
  updateRelays();
  checkGatheringDone();
  if (state_ != ConnectionState::Failed) {
    for (auto it = transactions_.begin(); it != transactions_.end();) {
      Transaction& tx = it->second;
      const auto step = tx.timer.OnTimeout(now);
      if (step == RetransmitTimer::Step::Resend) {
        const CandidatePair& p = checkList_[tx.pair];
        resend.push_back(Transmit{p.localAddress, p.remoteAddress, tx.bytes});
      } else if (step == RetransmitTimer::Step::GiveUp) {
        // An unanswered keep-alive proves nothing by itself: liveness goes
        // by what arrives. An unanswered check fails its pair.
        if (tx.kind == TransactionKind::Check) {
          CandidatePair& p = checkList_[tx.pair];
          if (p.state == PairState::InProgress || tx.useCandidate) p.state = PairState::Failed;
          if (tx.useCandidate) p.nominating = false;
        }
        it = transactions_.erase(it);
        continue;
      }
      ++it;
    }
    if (selected_ && alive() && now >= nextKeepAlive_) {
      sendCheck(*selected_, TransactionKind::KeepAlive, now);
      nextKeepAlive_ = now + config_.keepAliveInterval;
    }
    maybeNominate(now);
  }
  pace(now);
  for (Transmit& t : resend) transmit(std::move(t));
  updateState(now);
}

void ICEAgent::Close(SteadyTime now) {
  lastNow_ = now;
  if (state_ == ConnectionState::Closed) return;
  transactions_.clear();
  checkList_.ClearTriggered();
  // Releases the relays on their servers: the last datagrams we send.
  for (Relay& relay : relays_) relay.allocation->Close(now);
  setState(ConnectionState::Closed);
}

// ---- pacing, nomination, state -------------------------------------------

uint64_t ICEAgent::checkFloor() const {
  if (!selected_) return 0;
  // The controlled side keeps checking better pairs so the controlling one
  // can move the nomination; the controlling side has made its choice.
  return role_ == Role::Controlling ? UINT64_MAX : checkList_[*selected_].priority;
}

bool ICEAgent::hasPacedWork() const {
  if (gatherer_.HasUnsent()) return true;
  return !remote_.password.empty() && state_ != ConnectionState::Failed && checkList_.HasWork(checkFloor());
}

void ICEAgent::pace(SteadyTime now) {
  // RFC 8445 §6.1.4.2 / §14: one new transaction per Ta, triggered checks
  // first, then gathering, then ordinary checks.
  if (lastPacedSend_ && now < *lastPacedSend_ + config_.checkInterval) return;
  const bool canCheck = !remote_.password.empty() && state_ != ConnectionState::Failed;
  if (canCheck) {
    if (auto p = checkList_.NextTriggered()) {
      sendCheck(*p, TransactionKind::Check, now);
      lastPacedSend_ = now;
      return;
    }
  }
  if (auto t = gatherer_.SendNext(now)) {
    transmits_.push_back(std::move(*t));
    lastPacedSend_ = now;
    return;
  }
  if (canCheck) {
    if (auto p = checkList_.NextOrdinary(checkFloor())) {
      sendCheck(*p, TransactionKind::Check, now);
      lastPacedSend_ = now;
    }
  }
}

void ICEAgent::maybeNominate(SteadyTime now) {
  if (role_ != Role::Controlling || selected_ || remote_.password.empty()) return;
  const auto& pairs = checkList_.pairs();
  if (std::any_of(pairs.begin(), pairs.end(), [](const CandidatePair& p) { return p.nominating; })) return;
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].state == PairState::Succeeded && (!best || pairs[i].priority > pairs[*best].priority)) best = i;
  }
  if (!best) return;
  // Regular nomination (RFC 8445 §8.1.1): wait for better pairs still being
  // checked, but not forever.
  const bool betterPending = std::any_of(pairs.begin(), pairs.end(), [&](const CandidatePair& p) {
    return p.priority > pairs[*best].priority &&
           (p.state == PairState::Waiting || p.state == PairState::Frozen || p.state == PairState::InProgress);
  });
  if (betterPending && firstValidAt_ && now < *firstValidAt_ + config_.nominationDelay) return;
  nominate(*best);
}

void ICEAgent::nominate(size_t pair) {
  checkList_[pair].nominating = true;
  checkList_.TriggerFirst(pair);
}

void ICEAgent::select(size_t pair, SteadyTime now) {
  checkList_[pair].nominated = true;
  if (selected_ == pair) return;
  selected_ = pair;
  lastReceived_ = now;
  nextKeepAlive_ = now + config_.keepAliveInterval;
  events_.push_back(SelectedPairChangedEvent{*Selected()});
  // Media will flow on this pair: a channel saves the Send indication's
  // 36 bytes on every datagram (RFC 8656 §12).
  const CandidatePair& p = checkList_[pair];
  if (const auto relay = locals_[p.local].relay) relays_[*relay].allocation->BindChannel(p.remoteAddress, now);
  if (state_ != ConnectionState::Connected) setState(ConnectionState::Connected);
}

bool ICEAgent::alive() const {
  return state_ == ConnectionState::Connected || state_ == ConnectionState::Completed ||
         state_ == ConnectionState::Disconnected;
}

void ICEAgent::setState(ConnectionState state) {
  if (state == state_) return;
  state_ = state;
  if (state == ConnectionState::Failed) {
    transactions_.clear();
    checkList_.ClearTriggered();
  }
  events_.push_back(StateChangeEvent{state});
}

void ICEAgent::updateState(SteadyTime now) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Failed) return;
  if (state_ == ConnectionState::New && !remote_.password.empty() && checkList_.size() > 0) {
    setState(ConnectionState::Checking);
  }
  if (state_ == ConnectionState::Checking && !checkingSince_) checkingSince_ = now;
  const Nanoseconds silence = now - lastReceived_;
  if (selected_) {
    if ((state_ == ConnectionState::Connected || state_ == ConnectionState::Completed) &&
        silence >= config_.disconnectedTimeout) {
      setState(ConnectionState::Disconnected);
    }
    if (state_ == ConnectionState::Disconnected && silence >= config_.disconnectedTimeout + config_.failedTimeout) {
      setState(ConnectionState::Failed);
      return;
    }
    const bool checksInFlight = std::any_of(transactions_.begin(), transactions_.end(),
                                            [](const auto& kv) { return kv.second.kind == TransactionKind::Check; });
    if (state_ == ConnectionState::Connected && gatheringDone_ && remoteEndOfCandidates_ && !checksInFlight &&
        !checkList_.HasWork(checkFloor())) {
      setState(ConnectionState::Completed);
    }
    return;
  }
  if (state_ != ConnectionState::Checking) return;
  // Never connected: give up after as long as a connected agent would
  // take to fail, or as soon as every pair failed and no candidate is to
  // come on either side.
  const auto& pairs = checkList_.pairs();
  const bool allFailed = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const CandidatePair& p) {
    return p.state == PairState::Failed;
  });
  if (now - *checkingSince_ >= config_.disconnectedTimeout + config_.failedTimeout ||
      (allFailed && remoteEndOfCandidates_ && gatheringDone_)) {
    setState(ConnectionState::Failed);
  }
}

// ---- output --------------------------------------------------------------

std::optional<Transmit> ICEAgent::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> ICEAgent::PollEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

SteadyTime ICEAgent::PollTimeout() const {
  if (state_ == ConnectionState::Closed) return SteadyTime::max();
  SteadyTime t = gatherer_.NextTimeout();
  for (const Relay& relay : relays_) t = std::min(t, relay.allocation->NextTimeout());
  if (hasPacedWork()) t = std::min(t, lastPacedSend_ ? std::max(*lastPacedSend_ + config_.checkInterval, lastNow_) : lastNow_);
  if (state_ == ConnectionState::Failed) return t;
  for (const auto& [id, tx] : transactions_) t = std::min(t, tx.timer.Next());
  if (selected_) {
    if (alive()) t = std::min(t, nextKeepAlive_);
    if (state_ == ConnectionState::Connected || state_ == ConnectionState::Completed) {
      t = std::min(t, lastReceived_ + config_.disconnectedTimeout);
    } else if (state_ == ConnectionState::Disconnected) {
      t = std::min(t, lastReceived_ + config_.disconnectedTimeout + config_.failedTimeout);
    }
  } else {
    if (state_ == ConnectionState::Checking && checkingSince_) {
      t = std::min(t, *checkingSince_ + config_.disconnectedTimeout + config_.failedTimeout);
    }
    const auto& pairs = checkList_.pairs();
    const bool nominating =
        std::any_of(pairs.begin(), pairs.end(), [](const CandidatePair& p) { return p.nominating; });
    // Only the wait itself: once it is over, every later input retries.
    if (role_ == Role::Controlling && firstValidAt_ && !nominating && *firstValidAt_ + config_.nominationDelay > lastNow_) {
      t = std::min(t, *firstValidAt_ + config_.nominationDelay);
    }
  }
  return t;
}

Output ICEAgent::PollOutput() {
  if (auto t = PollTransmit()) return std::move(*t);
  if (auto e = PollEvent()) return std::move(*e);
  return Timeout{PollTimeout()};
}

}  // namespace tavrin::rtc::ice
