// Retransmission schedule of one STUN client transaction (RFC 8489 §6.2.1):
// the request goes out at once, again after RTO, 2*RTO, ... (capped), and
// the transaction gives up one interval after its last transmission. Pure
// arithmetic on the times it is given.
#pragma once

#include <algorithm>

#include "common/Time.h"

namespace tavrin::rtc::ice {

struct RetransmitPolicy {
  Nanoseconds initialRTO;
  Nanoseconds maxRTO;
  int maxTransmissions;
};

class RetransmitTimer {
 public:
  enum class Step { Nothing, Resend, GiveUp };

  RetransmitTimer(const RetransmitPolicy& policy, SteadyTime firstSend)
      : policy_(policy), next_(firstSend + policy.initialRTO), rto_(policy.initialRTO) {}

  SteadyTime Next() const { return next_; }
  int Transmissions() const { return sent_; }

  Step OnTimeout(SteadyTime now) {
    if (now < next_) return Step::Nothing;
    if (sent_ >= policy_.maxTransmissions) return Step::GiveUp;
    ++sent_;
    rto_ = std::min(rto_ * 2, policy_.maxRTO);
    next_ = now + rto_;
    return Step::Resend;
  }

 private:
  RetransmitPolicy policy_;
  SteadyTime next_;
  Nanoseconds rto_;
  int sent_ = 1;
};

}  // namespace tavrin::rtc::ice
