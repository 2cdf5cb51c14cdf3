// Runs a peer connection's event handlers, in order, on a thread of their
// own: never on the socket thread and never while the caller of a
// PeerConnection operation holds anything of the stack, so a handler may
// call back into the peer connection (even Close it).
//
// The queue's state is shared with its thread (std::shared_ptr): when Stop
// is called from inside a handler the thread cannot be joined, so it is
// detached and finishes on its own. Stop from any other thread returns only
// once the queue has drained, even if a handler detached the thread
// meanwhile: the application frees what its handlers use after Close.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/Result.h"

namespace tavrin::rtc::pc {

class EventQueue {
 public:
  // Fails when the system refuses the thread.
  static Result<std::unique_ptr<EventQueue>> Start();
  ~EventQueue() { Stop(); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void Post(std::function<void()> event);
  // Runs what is queued, then ends the thread. Idempotent; safe from any
  // thread, handlers included, and from several at once.
  void Stop();

 private:
  EventQueue() : state_(std::make_shared<State>()) {}

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> events;
    bool stopping = false;
    bool finished = false;  // drained after stopping; no handler runs any more
    std::condition_variable finishedCV;
    std::thread::id threadID;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::mutex threadMu_;  // thread_ is joined or detached by whichever Stop comes first
  std::thread thread_;
};

}  // namespace tavrin::rtc::pc
