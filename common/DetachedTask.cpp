#include "common/DetachedTask.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/Str.h"

namespace tavrin {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

// Never destroyed: tasks may still end while the process tears down its
// statics.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Error StartDetachedTask(std::function<void()> fn) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    ++r.running;
  }
  try {
    std::thread([fn = std::move(fn), &r] {
      fn();
      std::lock_guard lock(r.mu);
      if (--r.running == 0) r.idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(r.mu);
    if (--r.running == 0) r.idle.notify_all();
    return Error::New(Cat("failed to start a task: ", e.what()));
  }
  return Error();
}

int RunningDetachedTasks() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.running;
}

bool WaitForDetachedTasks(SteadyTime deadline) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  return r.idle.wait_until(lock, deadline, [&] { return r.running == 0; });
}

}  // namespace tavrin
