#include "XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Str.h"

namespace tavrin::capturetest {

namespace {

constexpr int kChildFailed = 125;

std::string readLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to limit for pid to exit; true when it has been reaped.
bool reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool XvfbServer::CanUseOwnIPCNamespace() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWIPC) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::Start(const Options& options) {
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  char logTemplate[] = "/tmp/tavrin-xvfb-XXXXXX";
  const int logFd = ::mkstemp(logTemplate);
  if (logFd < 0) return Error::New(Cat("mkstemp: ", std::strerror(errno)));
  server->logPath_ = logTemplate;

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(logFd);
    return Error::New(Cat("pipe2: ", std::strerror(errno)));
  }
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may run between fork and exec in a threaded process.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-noreset",
                                   "-nolisten", "tcp"};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(logFd);
    ::close(ready[0]);
    ::close(ready[1]);
    ::unlink(server->logPath_.c_str());
    return Error::New(Cat("fork: ", std::strerror(err)));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kChildFailed);
    if (options.ownIPCNamespace && ::unshare(CLONE_NEWIPC) != 0) ::_exit(kChildFailed);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(logFd, 2) < 0 ||
        ::dup2(ready[1], 3) < 0) {
      ::_exit(kChildFailed);
    }
    ::execvp("Xvfb", argv.data());
    ::_exit(kChildFailed);
  }
  server->pid_ = pid;
  ::close(logFd);
  ::close(ready[1]);

  // Xvfb writes "N\n" once it listens; end of file means it exited.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + options.startLimit;
  Error failure;
  while (!failure) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = Error::New(Cat("Xvfb did not report a display within ", options.startLimit.count(), " s"));
      break;
    }
    pollfd p{ready[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[32];
    const ssize_t got = ::read(ready[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failure = Error::New("Xvfb exited before reporting a display");
      break;
    }
    number.append(buf, static_cast<size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(ready[0]);
  if (failure) {
    const std::string log = readLog(server->logPath_);
    server->Stop();
    return Error::New(Cat(failure.Message(), "; its output: ", log));
  }
  server->display_ = ":" + number.substr(0, number.find('\n'));
  return server;
}

void XvfbServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reapWithin(pid_, std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!logPath_.empty()) {
    ::unlink(logPath_.c_str());
    logPath_.clear();
  }
}

void XvfbServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // A killed server leaves its socket and lock file behind.
  const std::string number = display_.substr(1);
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
  ::unlink(("/tmp/.X" + number + "-lock").c_str());
}

XvfbServer::~XvfbServer() { Stop(); }

}  // namespace tavrin::capturetest
