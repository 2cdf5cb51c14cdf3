// The platform-neutral half of the socket thread: starting, posting tasks
// and stopping. Waiting and waking are in posix/ and win/.
#include "rtc/net/UDPDriver.h"

#include <system_error>

#include "common/ThreadName.h"

namespace tavrin::rtc::net {

Error UDPDriver::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return {};
  try {
    thread_ = std::thread([this] {
      NameThisThread("tv-socket");
      run();
    });
  } catch (const std::system_error& e) {
    // Out of threads or memory: a value for the caller, and no one may
    // queue tasks that would never run.
    stopping_ = true;
    return Error::New(e.what());
  }
  return {};
}

void UDPDriver::Post(std::function<void(SteadyTime)> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void UDPDriver::Stop() {
  std::thread t;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (thread_.joinable()) {
      t = std::move(thread_);
      joining_ = true;
    } else {
      // Another Stop is joining the thread: return only once it has, so a
      // caller that frees the driver after its own Stop never frees it
      // under the thread (or the other Stop) still using it.
      joinedCV_.wait(lock, [this] { return !joining_; });
    }
  }
  if (t.joinable()) {
    Wake();
    t.join();
    {
      std::lock_guard lock(mu_);
      joining_ = false;
    }
    joinedCV_.notify_all();
  }
  // Tasks that will never run are destroyed here, outside the lock, so
  // whatever they own (a caller's reply slot, say) learns it at once.
  std::vector<std::function<void(SteadyTime)>> leftover;
  {
    std::lock_guard lock(mu_);
    leftover.swap(tasks_);
  }
  releaseIO();
}

}  // namespace tavrin::rtc::net
