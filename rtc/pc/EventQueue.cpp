#include "rtc/pc/EventQueue.h"

namespace tavrin::rtc::pc {

EventQueue::EventQueue() : state_(std::make_shared<State>()) {
  std::unique_lock lock(state_->mu);
  thread_ = std::thread([state = state_] { run(state); });
  state_->threadID = thread_.get_id();
}

void EventQueue::Post(std::function<void()> event) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->events.push_back(std::move(event));
  }
  state_->cv.notify_one();
}

void EventQueue::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_one();
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();  // Stop from a handler: the thread ends after it returns
  } else {
    thread_.join();
  }
}

void EventQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || !state->events.empty(); });
    if (state->events.empty()) return;  // stopping and drained
    auto event = std::move(state->events.front());
    state->events.pop_front();
    lock.unlock();
    event();
    lock.lock();
  }
}

}  // namespace tavrin::rtc::pc
