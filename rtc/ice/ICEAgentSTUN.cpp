// The ICE agent's STUN side: answering connectivity checks, sending ours
// and reading their responses (RFC 8445 §7).
#include "common/Str.h"
#include "rtc/ice/ICEAgent.h"

namespace tavrin::rtc::ice {

namespace {

// RFC 8445 §14.3 asks for at least 500 ms; the cap (our choice) declares a
// dead pair failed after about 9.5 s instead of RFC 8489's 39.5 s.
constexpr RetransmitPolicy kCheckPolicy{std::chrono::milliseconds(500), std::chrono::milliseconds(1600), 7};

}  // namespace

void ICEAgent::handleSTUN(const Receive& in, const stun::Message& message) {
  if (message.method() != stun::Method::Binding) return;
  switch (message.cls()) {
    case stun::Class::Request:
      handleRequest(in, message);
      break;
    case stun::Class::SuccessResponse:
    case stun::Class::ErrorResponse:
      handleResponse(in, message);
      break;
    case stun::Class::Indication:
      break;  // a keep-alive: receiving it was all it had to do
  }
}

void ICEAgent::sendError(const Receive& in, const stun::Message& request, int code, std::string_view reason) {
  stun::Message response(stun::Method::Binding, stun::Class::ErrorResponse, request.transactionID());
  response.AddErrorCode(code, reason);
  // Only an authenticated request earns an authenticated error (RFC 8489
  // §9.1.3): 400 and 401 go without MESSAGE-INTEGRITY.
  const bool authenticated = code != stun::errc::kBadRequest && code != stun::errc::kUnauthorized;
  transmit(Transmit{in.local, in.remote,
                                response.Encode(authenticated ? stun::KeyOf(local_.password) : std::span<const uint8_t>{})});
}

void ICEAgent::handleRequest(const Receive& in, const stun::Message& request) {
  const auto username = request.Username();
  if (!username || !request.HasIntegrity()) {
    sendError(in, request, stun::errc::kBadRequest, "Bad Request");
    return;
  }
  // USERNAME is "<our ufrag>:<their ufrag>" from the sender's side.
  const size_t colon = username->find(':');
  if (colon == std::string::npos || std::string_view(*username).substr(0, colon) != local_.ufrag ||
      !request.CheckIntegrity(stun::KeyOf(local_.password))) {
    sendError(in, request, stun::errc::kUnauthorized, "Unauthorized");
    return;
  }
  if (!resolveRoleConflict(in, request)) return;

  stun::Message response(stun::Method::Binding, stun::Class::SuccessResponse, request.transactionID());
  response.AddXORMappedAddress(in.remote);
  transmit(Transmit{in.local, in.remote, response.Encode(stun::KeyOf(local_.password))});
  if (state_ == ConnectionState::Failed) return;

  // The pair the check came on (RFC 8445 §7.3.1.4); an unknown source is a
  // peer-reflexive candidate with the priority the check carries (§7.3.1.3).
  const auto local = localIndexOf(in.local);
  if (!local) return;  // an address we do not gather from (e.g. loopback): answered, not paired
  if (!remoteIndexOf(in.remote)) {
    Candidate c;
    c.foundation = Cat("prflx", remotes_.size() + 1);
    c.priority = request.Priority().value_or(CandidatePriority(CandidateType::PeerReflexive, 0));
    c.address = in.remote.IPString();
    c.port = in.remote.port();
    c.type = CandidateType::PeerReflexive;
    if (!addRemote(c, in.remote)) return;  // remote candidates full: answered, not paired
  }
  const auto index = checkList_.Find(locals_[*local].address, in.remote);
  if (!index) return;  // check list full
  CandidatePair& pair = checkList_[*index];
  pair.answered = true;
  if (pair.state == PairState::Frozen || pair.state == PairState::Waiting || pair.state == PairState::Failed) {
    pair.state = PairState::Waiting;
    checkList_.Trigger(*index);
  }
  // §7.3.1.5: the controlling side nominates; a pair is selected once it is
  // valid, now or when our own check on it succeeds.
  if (role_ == Role::Controlled && request.UseCandidate()) {
    if (pair.state == PairState::Succeeded) {
      select(*index, in.now);
    } else {
      pair.nominateOnSuccess = true;
    }
  }
  if (state_ == ConnectionState::New) setState(ConnectionState::Checking);
}

bool ICEAgent::resolveRoleConflict(const Receive& in, const stun::Message& request) {
  // RFC 8445 §7.3.1.1: the larger tie-breaker is controlling; the agent that
  // keeps its role answers 487 and the other switches when it reads it.
  if (role_ == Role::Controlling) {
    if (auto theirs = request.ICEControlling()) {
      if (tieBreaker_ >= *theirs) {
        sendError(in, request, stun::errc::kRoleConflict, "Role Conflict");
        return false;
      }
      switchRole(Role::Controlled);
    }
  } else if (auto theirs = request.ICEControlled()) {
    if (tieBreaker_ >= *theirs) {
      switchRole(Role::Controlling);
    } else {
      sendError(in, request, stun::errc::kRoleConflict, "Role Conflict");
      return false;
    }
  }
  return true;
}

void ICEAgent::switchRole(Role role) {
  if (role_ == role) return;
  role_ = role;
  checkList_.Reprioritize(role_);
  if (role_ == Role::Controlled) {
    for (size_t i = 0; i < checkList_.size(); ++i) checkList_[i].nominating = false;
  }
}

void ICEAgent::handleResponse(const Receive& in, const stun::Message& response) {
  if (gatherer_.Owns(response.transactionID())) {
    if (auto mapping = gatherer_.HandleResponse(response)) addServerReflexive(*mapping);
    checkGatheringDone();
    return;
  }
  auto it = transactions_.find(response.transactionID());
  if (it == transactions_.end()) return;
  // The peer signs its answers with its password, the one we sent with;
  // anything else is forged or garbled and the transaction carries on.
  if (!response.CheckIntegrity(stun::KeyOf(remote_.password))) return;
  const Transaction tx = std::move(it->second);
  transactions_.erase(it);
  if (tx.kind == TransactionKind::Check) handleCheckResponse(in, response, tx);
}

void ICEAgent::handleCheckResponse(const Receive& in, const stun::Message& response, const Transaction& tx) {
  CandidatePair& pair = checkList_[tx.pair];
  // RFC 8445 §7.2.5.2.1: the answer must come back on the path the check
  // took, or the pair does not work both ways.
  if (in.remote != pair.remoteAddress || in.local != pair.localAddress) {
    pair.state = PairState::Failed;
    pair.nominating = false;
    return;
  }
  if (response.cls() == stun::Class::ErrorResponse) {
    const auto code = response.ErrorResponseCode();
    if (code && code->code == stun::errc::kRoleConflict) {
      // §7.2.5.1: take the role opposite to the one the check claimed and
      // try the pair again.
      switchRole(tx.controlling ? Role::Controlled : Role::Controlling);
      if (pair.state != PairState::Succeeded) pair.state = PairState::Waiting;
      checkList_.Trigger(tx.pair);
      return;
    }
    pair.state = PairState::Failed;
    pair.nominating = false;
    return;
  }
  // A mapped address we do not know would be a local peer-reflexive
  // candidate; we send from the base either way, so the pair itself is
  // the valid pair.
  if (pair.state != PairState::Succeeded) {
    pair.state = PairState::Succeeded;
    checkList_.Unfreeze(pair.foundation);
  }
  if (!firstValidAt_) firstValidAt_ = in.now;
  if (tx.useCandidate && role_ == Role::Controlling) {
    pair.nominating = false;
    select(tx.pair, in.now);
  } else if (role_ == Role::Controlled && pair.nominateOnSuccess) {
    pair.nominateOnSuccess = false;
    select(tx.pair, in.now);
  }
}

void ICEAgent::sendCheck(size_t index, TransactionKind kind, SteadyTime now) {
  CandidatePair& pair = checkList_[index];
  const stun::TransactionID id = RandomTransactionID(config_.random);
  stun::Message request(stun::Method::Binding, stun::Class::Request, id);
  request.AddUsername(Cat(remote_.ufrag, ':', local_.ufrag));
  // §7.1.1: the priority a peer-reflexive candidate learnt from this check
  // would get.
  request.AddPriority(CandidatePriority(CandidateType::PeerReflexive, locals_[pair.local].localPreference));
  const bool controlling = role_ == Role::Controlling;
  if (controlling) {
    request.AddICEControlling(tieBreaker_);
  } else {
    request.AddICEControlled(tieBreaker_);
  }
  const bool useCandidate = kind == TransactionKind::Check && controlling && pair.nominating;
  if (useCandidate) request.AddUseCandidate();
  std::vector<uint8_t> bytes = request.Encode(stun::KeyOf(remote_.password));
  if (kind == TransactionKind::Check && pair.state != PairState::Succeeded) pair.state = PairState::InProgress;
  // Keep-alives are sent once: the next one follows anyway.
  const RetransmitPolicy policy = kind == TransactionKind::Check
                                      ? kCheckPolicy
                                      : RetransmitPolicy{config_.keepAliveInterval, config_.keepAliveInterval, 1};
  transmit(Transmit{pair.localAddress, pair.remoteAddress, bytes});
  transactions_.emplace(id, Transaction{kind, index, useCandidate, controlling, std::move(bytes),
                                        RetransmitTimer(policy, now)});
}

}  // namespace tavrin::rtc::ice
