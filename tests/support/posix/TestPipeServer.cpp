#include "tests/support/TestPipeServer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavrin::testsupport {

namespace {

class UnixTestPipeServer final : public TestPipeServer {
 public:
  UnixTestPipeServer() {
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
  ~UnixTestPipeServer() override {
    CloseClient();
    ::close(listenFd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& Name() const override { return path_; }

  bool Accept() override {
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  bool Send(std::string_view bytes) override {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  std::optional<std::string> Receive() override {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return std::nullopt;
    return std::string(tmp, static_cast<size_t>(n));
  }
  int Unread() const override {
    int n = -1;
    ::ioctl(fd_, SIOCOUTQ, &n);
    return n;
  }
  void CloseClient() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_, path_;
  int listenFd_ = -1;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<TestPipeServer> TestPipeServer::Create() { return std::make_unique<UnixTestPipeServer>(); }

std::string TestPipeServer::MissingPipeError(const std::string& name) {
  return "dial unix " + name + ": connect: no such file or directory";
}

}  // namespace tavrin::testsupport
