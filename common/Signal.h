// OneShot: an event that fires once and then wakes every present and future
// waiter. CancelToken: a OneShot with the error "context canceled", and
// optional children that are cancelled with it. WaitAny waits for the first
// of several signals or a deadline.
//
// Thread-safe; Fire/Cancel may be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Error.h"
#include "common/Time.h"

namespace tavrin {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Returns true for the call that actually fired it.
  bool Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Blocks until fired or the deadline passes; returns Fired().
  bool WaitUntil(SteadyTime deadline) const;
  void Wait() const;

  // Runs fn once when the signal fires (at once, on this thread, if it
  // already has). fn must not block; it runs outside the signal's lock, so
  // it may subscribe, unsubscribe (itself included) or wait on the signal.
  // The returned handle unsubscribes when destroyed; after that fn is never
  // running (unless the handle is destroyed from inside fn) or called again.
  class Subscription;
  [[nodiscard]] Subscription OnFire(std::function<void()> fn) const;

 private:
  struct Observer {
    std::function<void()> fn;
    bool running = false;          // Fire is calling fn (outside mu_)
    bool removed = false;          // unsubscribed from inside fn; Fire erases it
    std::thread::id runner;        // the thread calling fn while running
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::list<Observer> observers_;
  std::atomic<bool> fired_{false};
  friend class Subscription;
};

class OneShot::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept : owner_(o.owner_), it_(o.it_) { o.owner_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  friend class OneShot;
  Subscription(const OneShot* owner, std::list<Observer>::iterator it) : owner_(owner), it_(it) {}
  const OneShot* owner_ = nullptr;
  std::list<Observer>::iterator it_;
};

// Waits for the first of the signals to fire or for the deadline. Returns
// the index of a fired signal (the lowest fired one), or nullopt on time-out.
std::optional<size_t> WaitAny(std::initializer_list<const OneShot*> signals,
                              std::optional<SteadyTime> deadline = std::nullopt);

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // A token cancelled together with this one (or on its own).
  static std::shared_ptr<CancelToken> ChildOf(const CancelToken& parent);

  void Cancel() { done_.Fire(); }
  bool Cancelled() const { return done_.Fired(); }
  // "context canceled" (kind Canceled) once cancelled, else nil.
  Error Err() const;
  const OneShot& Done() const { return done_; }

 private:
  OneShot done_;
  OneShot::Subscription parentLink_;
};

Error CanceledError();

}  // namespace tavrin
