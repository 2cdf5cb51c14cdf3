// A periodic ticker that drops missed ticks: at most one tick is held while
// the receiver is busy, the rest are skipped, so beats never bunch up. The
// schedule is pure arithmetic on the times it is given, so it is tested
// without a clock; WaitTick does the waiting.
#pragma once

#include <initializer_list>
#include <optional>

#include "common/Signal.h"
#include "common/Time.h"

namespace tavrin {

class TickSchedule {
 public:
  // First tick one period after start, none at start itself.
  TickSchedule(SteadyTime start, Nanoseconds period) : next_(start + period), period_(period) {}

  SteadyTime Next() const { return next_; }
  // Consumes the tick due at or before now (if any). The next tick is the
  // first grid point after now; the ones in between are dropped.
  bool Consume(SteadyTime now);

 private:
  SteadyTime next_;
  Nanoseconds period_;
};

class Ticker {
 public:
  explicit Ticker(Nanoseconds period) : schedule_(SteadyClock::now(), period) {}
  // Waits for the next tick or for any of the stop signals. Returns true on
  // a tick, false when a stop signal fired first.
  bool WaitTick(std::initializer_list<const OneShot*> stops);

 private:
  TickSchedule schedule_;
};

}  // namespace tavrin
