#include "common/Signal.h"

#include <vector>

namespace tavrin {

bool OneShot::Fire() {
  std::list<Observer> toRun;
  {
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return false;
    fired_.store(true, std::memory_order_release);
    // Observers stay registered (their Subscriptions still point at them);
    // they run under the lock so that an unsubscribing thread never sees
    // its callback still running after reset() returns.
    for (auto& o : observers_) o.fn();
  }
  cv_.notify_all();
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
  observers_.push_back(Observer{std::move(fn)});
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
  std::lock_guard lock(owner_->mu_);
  owner_->observers_.erase(it_);
  owner_ = nullptr;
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
