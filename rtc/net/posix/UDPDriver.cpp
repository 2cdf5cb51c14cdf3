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

class UDPDriver::Waiter {
 public:
  explicit Waiter(int wakeFD) : wakeFD(wakeFD) {}
  ~Waiter() { close(wakeFD); }
  const int wakeFD;  // eventfd
};

Result<std::unique_ptr<UDPDriver>> UDPDriver::Create(std::unique_ptr<UDPSocket> socket, Handler& handler) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::New(Cat("eventfd: ", std::strerror(errno)));
  return std::unique_ptr<UDPDriver>(new UDPDriver(std::move(socket), handler, std::make_unique<Waiter>(wake)));
}

UDPDriver::UDPDriver(std::unique_ptr<UDPSocket> socket, Handler& handler, std::unique_ptr<Waiter> waiter)
    : socket_(std::move(socket)), handler_(handler), waiter_(std::move(waiter)) {}

UDPDriver::~UDPDriver() { Stop(); }

void UDPDriver::Wake() {
  std::lock_guard lock(mu_);
  if (!waiter_) return;  // stopped: nothing left to wake
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(waiter_->wakeFD, &one, sizeof one);
}

void UDPDriver::releaseIO() {
  std::unique_ptr<Waiter> waiter;
  std::unique_ptr<UDPSocket> socket;
  {
    std::lock_guard lock(mu_);
    if (joining_ || thread_.joinable()) return;  // never while the thread may use them
    waiter = std::move(waiter_);
    socket = std::move(socket_);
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
    pollfd fds[2] = {{static_cast<int>(socket_->Native()), POLLIN, 0}, {waiter_->wakeFD, POLLIN, 0}};
    const int rc = poll(fds, 2, pollTimeoutMs(next, now));
    if (rc < 0 && errno != EINTR) {
      Log(Cat("[rtc] poll failed: ", std::strerror(errno)));
      return;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t drained = 0;
      [[maybe_unused]] ssize_t n = read(waiter_->wakeFD, &drained, sizeof drained);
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
