#include "common/Ticker.h"

namespace tavrin {

bool TickSchedule::Consume(SteadyTime now) {
  if (now < next_) return false;
  const auto behind = (now - next_) / period_;  // whole periods missed
  next_ += period_ * (behind + 1);
  return true;
}

bool Ticker::WaitTick(std::initializer_list<const OneShot*> stops) {
  for (;;) {
    if (WaitAny(stops, schedule_.Next())) return false;
    if (schedule_.Consume(SteadyClock::now())) return true;
  }
}

}  // namespace tavrin
