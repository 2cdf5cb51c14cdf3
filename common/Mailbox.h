// A queue with room for exactly one value. A task that finishes after its
// caller stopped waiting can still deliver its result and end; the mailbox
// is shared by the two (std::shared_ptr), whichever lets go last frees it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/Time.h"

namespace tavrin {

template <class T>
class Mailbox {
 public:
  static std::shared_ptr<Mailbox> Make() { return std::make_shared<Mailbox>(); }

  // Never blocks. Returns false when the slot is already taken.
  bool Put(T value) {
    {
      std::lock_guard lock(mu_);
      if (slot_) return false;
      slot_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // Takes the value, waiting until the deadline at the latest.
  std::optional<T> TakeUntil(SteadyTime deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return slot_.has_value(); });
    return takeLocked();
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
};

}  // namespace tavrin
