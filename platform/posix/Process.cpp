#include "platform/Process.h"

#include <limits.h>
#include <unistd.h>

#include "platform/posix/SysError.h"

namespace tavrin::platform {

int64_t CurrentProcessID() { return static_cast<int64_t>(::getpid()); }

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return SysError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tavrin::platform

namespace tavrin::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void PrepareStandardStreams() {}

}  // namespace tavrin::platform
