#include "webrtc/KeyframeGate.h"

#include <algorithm>

namespace tavrin::webrtc {

void KeyframeGate::Request() {
  std::lock_guard lock(mu_);
  pending_ = true;
}

bool KeyframeGate::Due() {
  std::lock_guard lock(mu_);
  return pending_ && intervalPassed(clock_());
}

bool KeyframeGate::TakeDue() {
  std::lock_guard lock(mu_);
  if (!pending_) return false;
  const SteadyTime now = clock_();
  if (!intervalPassed(now)) return false;
  pending_ = false;
  lastForced_ = now;
  airtime_ = Nanoseconds{};
  return true;
}

bool KeyframeGate::intervalPassed(SteadyTime now) const {
  return !lastForced_ || now - *lastForced_ >= std::max(minInterval_, airtime_);
}

void KeyframeGate::Spend(Nanoseconds airtime) {
  std::lock_guard lock(mu_);
  airtime_ = airtime;
}

}  // namespace tavrin::webrtc
