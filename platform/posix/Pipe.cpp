// The service pipe on POSIX: a Unix stream socket. Reads and writes run on a
// non-blocking descriptor and wait in poll(2) until their deadline; a small
// wake pipe per direction lets SetXDeadline and Close interrupt a wait that
// is already in progress.
#include "platform/Pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/Str.h"
#include "platform/posix/SysError.h"

namespace tavrin::platform {

namespace {

Error timeoutError(const std::string& op) {
  return Error::WithCause(op + ": i/o timeout", Error::New("i/o timeout", ErrorKind::Timeout));
}

struct WakePipe {
  int fd[2] = {-1, -1};
  WakePipe() {
    if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) fd[0] = fd[1] = -1;
  }
  ~WakePipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void Poke() const {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd[1], &b, 1);
  }
  void Drain() const {
    char buf[64];
    while (::read(fd[0], buf, sizeof buf) > 0) {
    }
  }
};

class UnixPipeConnection final : public PipeConnection {
 public:
  UnixPipeConnection(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixPipeConnection() override {
    Close();
    ::close(fd_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    const std::string op = "read unix " + path_;
    for (;;) {
      if (closed_.load()) return Error::New(op + ": use of closed network connection");
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Error::New("EOF", ErrorKind::EndOfStream);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError(op, errno);
      if (Error err = waitReady(POLLIN, readDeadline_, readWake_, op)) return err;
    }
  }

  Error Write(std::span<const char> data) override {
    const std::string op = "write unix " + path_;
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return Error::New(op + ": use of closed network connection");
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError(op, errno);
      if (Error err = waitReady(POLLOUT, writeDeadline_, writeWake_, op)) return err;
    }
    return {};
  }

  void SetReadDeadline(std::optional<SteadyTime> deadline) override { setDeadline(readDeadline_, deadline, readWake_); }
  void SetWriteDeadline(std::optional<SteadyTime> deadline) override {
    setDeadline(writeDeadline_, deadline, writeWake_);
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    // shutdown, not close: a thread may still be inside poll on fd_; the
    // descriptor is released by the destructor once nobody uses it.
    ::shutdown(fd_, SHUT_RDWR);
    readWake_.Poke();
    writeWake_.Poke();
    return {};
  }

 private:
  void setDeadline(std::optional<SteadyTime>& slot, std::optional<SteadyTime> deadline, const WakePipe& wake) {
    {
      std::lock_guard lock(deadlineMu_);
      slot = deadline;
    }
    wake.Poke();
  }

  // Waits until fd_ is ready for events, the deadline passes, or a wake-up
  // (new deadline, Close) asks the caller to look again.
  Error waitReady(short events, const std::optional<SteadyTime>& slot, const WakePipe& wake, const std::string& op) {
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard lock(deadlineMu_);
      deadline = slot;
    }
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - SteadyClock::now();
      if (left <= Nanoseconds::zero()) return timeoutError(op);
      // Round up so that we never wake just before the deadline and spin.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake.fd[0], POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return SysError(op, errno);
    if (fds[1].revents & POLLIN) wake.Drain();
    return {};
  }

  const int fd_;
  const std::string path_;
  std::atomic<bool> closed_{false};
  std::mutex deadlineMu_;
  std::optional<SteadyTime> readDeadline_, writeDeadline_;
  WakePipe readWake_, writeWake_;
};

// The helper hands its token to whoever serves the socket: only the system
// (root) or our own user may.
Error checkPeer(int fd, const std::string& op) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SysError(op + ": SO_PEERCRED", errno);
  if (cred.uid != 0 && cred.uid != ::geteuid()) {
    return Error::New(Cat(op, ": untrusted pipe server (uid ", cred.uid, ")"));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<PipeConnection>> DialPipe(const std::string& name, Nanoseconds timeout) {
  const std::string op = "dial unix " + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) return SysError(op, ENAMETOOLONG);
  std::copy(name.begin(), name.end(), addr.sun_path);

  const SteadyTime deadline = SteadyClock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError(op + ": socket", errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (Error err = checkPeer(fd, op)) {
        ::close(fd);
        return err;
      }
      return std::unique_ptr<PipeConnection>(std::make_unique<UnixPipeConnection>(fd, name));
    }
    const int err = errno;
    ::close(fd);
    // EAGAIN: the listener's backlog is full, the server is busy.
    if (err != EAGAIN) return SysError(op + ": connect", err);
    if (SteadyClock::now() >= deadline) return timeoutError(op);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavrin::platform
