#include "rtc/media/RetransmissionBudget.h"

#include <algorithm>
#include <chrono>

namespace tavrin::rtc::media {

namespace {

constexpr Nanoseconds kSlot = std::chrono::milliseconds(100);

// The ring index of a slot number, also for instants before the clock's
// epoch.
size_t ringIndex(int64_t slot, int64_t size) { return static_cast<size_t>(((slot % size) + size) % size); }

}  // namespace

void RetransmissionBudget::advance(SteadyTime now) {
  const int64_t slot = now.time_since_epoch() / kSlot;
  if (!started_) {
    started_ = true;
    slot_ = slot;
    return;
  }
  if (slot <= slot_) return;
  // Slots the clock passed over held nothing; only the last kSlots matter.
  for (int64_t s = slot_ + 1; s <= std::min(slot, slot_ + kSlots); ++s) {
    size_t& bytes = slots_[ringIndex(s, kSlots)];
    windowBytes_ -= bytes;
    bytes = 0;
  }
  slot_ = slot;
}

void RetransmissionBudget::OnMediaSent(size_t bytes, SteadyTime now) {
  refill(now);  // at the rate before this packet
  slots_[ringIndex(slot_, kSlots)] += bytes;
  windowBytes_ += bytes;
}

size_t RetransmissionBudget::BytesPerSecond(SteadyTime now) {
  advance(now);
  return std::max(kMinBytesPerSecond, windowBytes_);
}

void RetransmissionBudget::refill(SteadyTime now) {
  const double rate = static_cast<double>(BytesPerSecond(now));
  if (!refilledAt_) {
    tokens_ = rate;
  } else if (now > *refilledAt_) {
    tokens_ += rate * std::chrono::duration<double>(now - *refilledAt_).count();
  }
  tokens_ = std::min(tokens_, rate);
  if (!refilledAt_ || now > *refilledAt_) refilledAt_ = now;
}

bool RetransmissionBudget::TrySpend(size_t bytes, SteadyTime now) {
  refill(now);
  if (static_cast<double>(bytes) > tokens_) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

}  // namespace tavrin::rtc::media
