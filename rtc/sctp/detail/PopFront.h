// Takes the front of a queue of variants for the Poll* calls.
#pragma once

#include <deque>
#include <optional>

namespace tavrin::rtc::sctp::detail {

template <class T>
std::optional<T> PopFront(std::deque<T>& queue) {
  // One named result returned on every path: GCC 12 at -O2 reports a false
  // -Wmaybe-uninitialized when an optional<variant> is built in a return
  // statement.
  std::optional<T> out;
  if (queue.empty()) return out;
  out.emplace(std::move(queue.front()));
  queue.pop_front();
  return out;
}

}  // namespace tavrin::rtc::sctp::detail
