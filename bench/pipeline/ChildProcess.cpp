#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/Str.h"

extern char** environ;

namespace tavrin::pipelinebench {

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kExecFailed = 127;
}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env) {
  if (args.empty()) return Error::New("no program to run");
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may run between fork and exec in a threaded process.
  std::vector<std::string> argStore = args, envStore = env;
  std::vector<char*> argv, envp;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::New(Cat("pipe2: ", std::strerror(errno)));
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExecFailed);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) {
      ::_exit(kExecFailed);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(kExecFailed);
  }
  const int forkErr = errno;
  ::close(out[1]);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    ::close(out[0]);
    return Error::New(Cat("fork: ", std::strerror(forkErr)));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0]));
}

ChildProcess::~ChildProcess() {
  Terminate();
  closeOutput();
}

void ChildProcess::closeOutput() {
  if (outFd_ < 0) return;
  ::close(outFd_);
  outFd_ = -1;
}

bool ChildProcess::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!needle.empty() && output_.find(needle) != std::string::npos) return true;
    if (outFd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(outFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closeOutput();
      continue;
    }
    output_.append(buf, static_cast<size_t>(got));
  }
}

int ChildProcess::Wait(std::chrono::milliseconds limit, rusage* usage) {
  if (pid_ <= 0) return 0;
  const auto deadline = Clock::now() + limit;
  ReadUntil("", limit);
  closeOutput();
  int status = 0;
  rusage scratch{};
  rusage* into = usage != nullptr ? usage : &scratch;
  for (;;) {
    const pid_t r = ::wait4(pid_, &status, WNOHANG, into);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::wait4(pid_, &status, 0, into);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return status;
}

void ChildProcess::Terminate() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  Wait(std::chrono::seconds(5));
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(prefix)) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

}  // namespace tavrin::pipelinebench
