// The bytes the NACK responder may send again: a token bucket that refills
// at the rate our media went out over the last second (never less than
// kMinBytesPerSecond, so that a quiet stream can still repair a loss) and
// holds at most one second of that rate. A viewer's NACKs can then cost at
// most about the media's own rate once more, however many and however fast
// it sends them.
//
// Sans-I/O: time comes in with every call and may only stand still or move
// forward (an earlier instant counts as the latest one seen).
// Threads: see Processor.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/Time.h"

namespace tavrin::rtc::media {

class RetransmissionBudget {
 public:
  static constexpr size_t kMinBytesPerSecond = 32'000;  // 256 kbit/s

  // Media (not a retransmission) of this size left at now.
  void OnMediaSent(size_t bytes, SteadyTime now);
  // Takes bytes from the budget if it holds that many at now.
  bool TrySpend(size_t bytes, SteadyTime now);
  // What the media sent over the second up to now, at least the floor: the
  // refill rate and the bucket's size.
  size_t BytesPerSecond(SteadyTime now);

 private:
  static constexpr int kSlots = 10;  // of 100 ms each: the last second
  void advance(SteadyTime now);
  void refill(SteadyTime now);

  std::array<size_t, kSlots> slots_{};  // media bytes, by slot number % kSlots
  int64_t slot_ = 0;                    // the slot of the latest instant seen
  size_t windowBytes_ = 0;              // the sum of slots_
  bool started_ = false;
  double tokens_ = 0;
  std::optional<SteadyTime> refilledAt_;  // unset: the bucket starts full
};

}  // namespace tavrin::rtc::media
