#include "webrtc/KeyframeGate.h"

namespace tavrin::webrtc {

void KeyframeGate::Request() {
  std::lock_guard lock(mu_);
  pending_ = true;
}

bool KeyframeGate::Due() {
  std::lock_guard lock(mu_);
  return pending_ && (!lastForced_ || clock_() - *lastForced_ >= minInterval_);
}

bool KeyframeGate::TakeDue() {
  std::lock_guard lock(mu_);
  if (!pending_) return false;
  const SteadyTime now = clock_();
  if (lastForced_ && now - *lastForced_ < minInterval_) return false;
  pending_ = false;
  lastForced_ = now;
  return true;
}

}  // namespace tavrin::webrtc
