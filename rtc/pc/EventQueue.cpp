/*
 * Runs posted functions one after another, in order, on a thread of its own. Queue and flags live
 * in a shared State that the thread also holds, so it can outlast the EventQueue. Stop refuses new
 * events but lets those already queued run.
 */
#include "rtc/pc/EventQueue.h"

#include <system_error>

#include "common/Str.h"
#include "common/ThreadName.h"

namespace tavrin::rtc::pc {

Result<std::unique_ptr<EventQueue>> EventQueue::Start() {
  std::unique_ptr<EventQueue> queue(new EventQueue());
  State& state = *queue->state_;
  // Held until threadID is set: the new thread blocks on it in run, so no handler can call Stop
  // before the id is known.
  std::lock_guard lock(state.mu);
  try {
    queue->thread_ = std::thread([s = queue->state_] {
      NameThisThread("tv-events");
      run(s);
    });
  } catch (const std::system_error& e) {
    // Nothing will ever drain it: its Stop must not wait.
    state.stopping = true;
    state.finished = true;
    return Error::New(Cat("failed to start the event thread: ", e.what()));
  }
  state.threadID = queue->thread_.get_id();
  return queue;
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
  if (std::this_thread::get_id() == state_->threadID) {
    // Stop from a handler: the thread ends after it returns.
    std::lock_guard lock(threadMu_);
    // A thread cannot join itself, so it is let go; its own reference keeps State alive.
    if (thread_.joinable()) thread_.detach();
    return;
  }
  {
    // Not under threadMu_: a handler may be in Stop too, detaching.
    std::unique_lock lock(state_->mu);
    state_->finishedCV.wait(lock, [&] { return state_->finished; });
  }
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) thread_.join();
}

void EventQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || !state->events.empty(); });
    if (state->events.empty()) {  // stopping and drained
      state->finished = true;
      state->finishedCV.notify_all();
      return;
    }
    auto event = std::move(state->events.front());
    state->events.pop_front();
    // Unlocked while the handler runs, so it may call Post or Stop, which take the same mutex.
    lock.unlock();
    event();
    lock.lock();
  }
}

}  // namespace tavrin::rtc::pc
