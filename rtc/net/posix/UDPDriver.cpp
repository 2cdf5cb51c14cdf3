#include "rtc/net/UDPDriver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Log.h"
#include "common/Str.h"

namespace tavrin::rtc::net {

namespace {

// Datagrams taken per wake-up before deadlines get a look: a flood must not
// starve retransmission and liveness timers.
constexpr int kMaxBurst = 64;

int pollTimeoutMs(SteadyTime deadline, SteadyTime now) {
  if (deadline == SteadyTime::max()) return -1;
  if (deadline <= now) return 0;
  // Round up so we never wake a hair before the deadline and spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

Result<std::unique_ptr<UDPDriver>> UDPDriver::Create(std::unique_ptr<UDPSocket> socket, Handler& handler) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::New(Cat("eventfd: ", std::strerror(errno)));
  return std::unique_ptr<UDPDriver>(new UDPDriver(std::move(socket), handler, wake));
}

void UDPDriver::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

UDPDriver::UDPDriver(std::unique_ptr<UDPSocket> socket, Handler& handler, int wakeFD)
    : socket_(std::move(socket)), handler_(handler), wakeFD_(wakeFD) {}

UDPDriver::~UDPDriver() {
  Stop();
  close(wakeFD_);
}

void UDPDriver::Post(std::function<void(SteadyTime)> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void UDPDriver::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFD_, &one, sizeof one);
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
}

void UDPDriver::run() {
  for (;;) {
    std::vector<std::function<void(SteadyTime)>> tasks;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(SteadyClock::now());

    SteadyTime now = SteadyClock::now();
    SteadyTime next = handler_.NextTimeout();
    if (next <= now) {
      handler_.HandleTimeout(now);
      next = handler_.NextTimeout();
      now = SteadyClock::now();
    }
    // One timeout per round: a handler still due polls with 0 and gets it
    // again next round, so datagrams are never starved by timers.
    pollfd fds[2] = {{socket_->FD(), POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    const int rc = poll(fds, 2, pollTimeoutMs(next, now));
    if (rc < 0 && errno != EINTR) {
      Log(Cat("[rtc] poll failed: ", std::strerror(errno)));
      return;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t drained = 0;
      [[maybe_unused]] ssize_t n = read(wakeFD_, &drained, sizeof drained);
    }
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < kMaxBurst; ++i) {
        auto d = socket_->Receive();
        if (!d.ok()) {
          // A receive error on UDP is per-datagram (e.g. a queued ICMP
          // error); the socket stays usable.
          break;
        }
        if (!d->has_value()) break;
        handler_.HandleDatagram(**d, SteadyClock::now());
      }
    }
  }
}

}  // namespace tavrin::rtc::net
