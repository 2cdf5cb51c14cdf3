#include "platform/ConsoleEvents.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/win/ConsoleControl.h"

namespace tavrin::platform {

namespace win {

std::optional<ConsoleEvent> ConsoleEventOf(DWORD ctrlType) {
  switch (ctrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ConsoleEvent::Interrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleEvent::Terminate;
    default:
      return std::nullopt;
  }
}

bool HandlerMustNotReturn(DWORD ctrlType) {
  return ctrlType == CTRL_CLOSE_EVENT || ctrlType == CTRL_LOGOFF_EVENT || ctrlType == CTRL_SHUTDOWN_EVENT;
}

}  // namespace win

namespace {

// The system runs the handler on a thread of its own; events are queued for
// the waiting thread. The handler stays registered for the life of the
// process, so later events are absorbed instead of ending the process.
struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ConsoleEvent> events;
};

EventQueue& queue() {
  static EventQueue* q = new EventQueue;  // never destroyed: handler threads may outlive main
  return *q;
}

BOOL WINAPI onConsoleControl(DWORD ctrlType) noexcept {
  const std::optional<ConsoleEvent> event = win::ConsoleEventOf(ctrlType);
  if (!event) return FALSE;
  {
    EventQueue& q = queue();
    std::lock_guard lock(q.mu);
    if (q.events.size() < 16) q.events.push_back(*event);
  }
  queue().cv.notify_all();
  if (win::HandlerMustNotReturn(ctrlType)) {
    // The process ends when main returns (ExitProcess), taking this thread.
    for (;;) ::Sleep(INFINITE);
  }
  return TRUE;
}

class WinConsoleEvents final : public ConsoleEvents {
 public:
  std::optional<ConsoleEvent> Wait(const OneShot& stop) override {
    EventQueue& q = queue();
    auto sub = stop.OnFire([&q] {
      std::lock_guard lock(q.mu);
      q.cv.notify_all();
    });
    std::unique_lock lock(q.mu);
    q.cv.wait(lock, [&] { return stop.Fired() || !q.events.empty(); });
    if (stop.Fired()) return std::nullopt;
    const ConsoleEvent e = q.events.front();
    q.events.pop_front();
    return e;
  }
};

}  // namespace

std::unique_ptr<ConsoleEvents> ConsoleEvents::Subscribe() {
  queue();
  if (!::SetConsoleCtrlHandler(onConsoleControl, TRUE)) return nullptr;
  return std::make_unique<WinConsoleEvents>();
}

}  // namespace tavrin::platform
