// The service end of the pipe for client tests: a Unix socket in a private
// temporary directory, driven line by line from the test thread. Every
// blocking call gives up after a few seconds so a broken client fails the
// test instead of hanging it.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"

namespace tavrin::ipc::testing {

class FakeService {
 public:
  FakeService() {
    char tmpl[] = "/tmp/tavrin-ipc-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    path_ = dir_ + "/TavrinDesktop_3";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0) {
      std::abort();
    }
  }
  ~FakeService() {
    CloseClient();
    ::close(listenFd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& Path() const { return path_; }

  bool Accept() {
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  void SendRaw(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  void Send(const std::string& line) { SendRaw(line + "\n"); }
  // Bytes sent that the client has not read yet.
  int Unread() const {
    int n = -1;
    ::ioctl(fd_, SIOCOUTQ, &n);
    return n;
  }
  // The next line without its line feed; nullopt on time-out or close.
  std::optional<std::string> ReadLine() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  void CloseClient() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_, path_, buf_;
  int listenFd_ = -1;
  int fd_ = -1;
};

// Collects the process log's lines for assertions.
class CapturedLog : public LogSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Drop the "YYYY/MM/DD HH:MM:SS.uuuuuu " prefix and the line feed.
    lines_.emplace_back(line.substr(27, line.size() - 28));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& needle) {
    for (const auto& l : Lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::ipc::testing
