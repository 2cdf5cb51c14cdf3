// Keeps a write to a closed socket by a library (libxcb writes with plain
// writev/sendmsg) from killing the process with SIGPIPE: the signal is
// blocked on the calling thread for the guard's scope, and one it raised
// meanwhile is taken off the thread before the mask is restored. The write
// itself then fails with EPIPE, which the library reports.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tavrin::platform {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeGuard() {
    if (!alreadyPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{};
        sigtimedwait(&pipe_, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool alreadyPending_ = false;
};

}  // namespace tavrin::platform
