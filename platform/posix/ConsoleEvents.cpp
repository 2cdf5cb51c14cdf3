#include "platform/ConsoleEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

namespace {

// The handler only writes the signal number into a pipe (async-signal-safe);
// everything else happens on the waiting thread. The handler stays installed
// for the life of the process, so later events are queued and ignored
// instead of ending the process.
int gSignalPipe[2] = {-1, -1};

extern "C" void onConsoleSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);  // full pipe: event absorbed
  errno = saved;
}

class PosixConsoleEvents final : public ConsoleEvents {
 public:
  PosixConsoleEvents() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~PosixConsoleEvents() override {
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  std::optional<ConsoleEvent> Wait(const OneShot& stop) override {
    const int wakeW = wake_[1];
    auto sub = stop.OnFire([wakeW] {
      const char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeW, &b, 1);
    });
    for (;;) {
      if (stop.Fired()) return std::nullopt;
      pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[0].revents & POLLIN) {
        unsigned char b = 0;
        if (::read(gSignalPipe[0], &b, 1) == 1) {
          return b == SIGINT ? ConsoleEvent::Interrupt : ConsoleEvent::Terminate;
        }
      }
      if (fds[1].revents & POLLIN) return std::nullopt;
    }
  }

 private:
  int wake_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<ConsoleEvents> ConsoleEvents::Subscribe() {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // The read end blocks in poll, not in read; keep it non-blocking.
  struct sigaction sa {};
  sa.sa_handler = onConsoleSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return std::make_unique<PosixConsoleEvents>();
}

}  // namespace tavrin::platform
