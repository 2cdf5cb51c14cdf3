#include "common/Signal.h"

#include <vector>

namespace tavrin {

bool OneShot::Fire() {
  std::unique_lock lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  fired_.store(true, std::memory_order_release);
  cv_.notify_all();
  // Observers run outside the lock: one that unsubscribes (itself or
  // another) or touches the signal must not find it held. Each stays in the
  // list while it runs and is marked running, so a Subscription::reset on
  // another thread waits for it rather than returning while it still runs.
  for (auto it = observers_.begin(); it != observers_.end();) {
    it->running = true;
    it->runner = std::this_thread::get_id();
    std::function<void()>& fn = it->fn;
    lock.unlock();
    fn();
    lock.lock();
    it->running = false;
    const auto next = std::next(it);
    if (it->removed) observers_.erase(it);
    it = next;
    cv_.notify_all();
  }
  return true;
}

bool OneShot::WaitUntil(SteadyTime deadline) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return Fired(); });
  return Fired();
}

void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return Fired(); });
}

OneShot::Subscription OneShot::OnFire(std::function<void()> fn) const {
  std::unique_lock lock(mu_);
  if (Fired()) {
    lock.unlock();
    fn();
    return Subscription();
  }
  observers_.push_back(Observer{std::move(fn), false, false, {}});
  return Subscription(this, std::prev(observers_.end()));
}

OneShot::Subscription& OneShot::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = o.owner_;
    it_ = o.it_;
    o.owner_ = nullptr;
  }
  return *this;
}

void OneShot::Subscription::reset() {
  if (owner_ == nullptr) return;
  const OneShot* owner = owner_;
  owner_ = nullptr;
  std::unique_lock lock(owner->mu_);
  if (it_->running) {
    if (it_->runner == std::this_thread::get_id()) {
      // Unsubscribing from inside the observer itself: Fire erases it once
      // it returns.
      it_->removed = true;
      return;
    }
    owner->cv_.wait(lock, [&] { return !it_->running; });
  }
  owner->observers_.erase(it_);
}

std::optional<size_t> WaitAny(std::initializer_list<const OneShot*> signals, std::optional<SteadyTime> deadline) {
  auto firstFired = [&]() -> std::optional<size_t> {
    size_t i = 0;
    for (const OneShot* s : signals) {
      if (s->Fired()) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = firstFired()) return i;

  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  } waker;
  std::vector<OneShot::Subscription> subs;
  subs.reserve(signals.size());
  for (const OneShot* s : signals) {
    subs.push_back(s->OnFire([&waker] {
      std::lock_guard lock(waker.mu);
      waker.woken = true;
      waker.cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(waker.mu);
    if (deadline) {
      waker.cv.wait_until(lock, *deadline, [&] { return waker.woken; });
    } else {
      waker.cv.wait(lock, [&] { return waker.woken; });
    }
  }
  subs.clear();  // unsubscribe before waker goes out of scope
  return firstFired();
}

Error CanceledError() { return Error::New("context canceled", ErrorKind::Canceled); }

Error CancelToken::Err() const { return Cancelled() ? CanceledError() : Error(); }

std::shared_ptr<CancelToken> CancelToken::ChildOf(const CancelToken& parent) {
  auto child = std::make_shared<CancelToken>();
  CancelToken* raw = child.get();
  child->parentLink_ = parent.Done().OnFire([raw] { raw->Cancel(); });
  return child;
}

}  // namespace tavrin
