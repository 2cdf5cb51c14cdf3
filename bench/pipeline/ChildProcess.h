// A program the benchmark runs beside itself (gst-launch-1.0, the desktop
// scene), with its standard output and error collected through one pipe.
// The child dies with this process, and with this object if still running.
// Not thread-safe.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace tavrin::pipelinebench {

class ChildProcess {
 public:
  // Runs args[0] (searched in $PATH when it has no '/') with environment
  // env and standard input from /dev/null.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env);
  ~ChildProcess();  // Terminate()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

  // Reads output until it contains needle (true), the child closes its end
  // or limit passes (false).
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit);
  // Reads the output to its end (so that the child never blocks on a full
  // pipe) and reaps the child, killing it once limit has passed; returns the
  // wait status and, when usage is given, the child's resource use.
  int Wait(std::chrono::milliseconds limit, rusage* usage = nullptr);
  // SIGTERM, then Wait for at most 5 s; nothing once the child is reaped.
  void Terminate();

 private:
  ChildProcess(pid_t pid, int outFd) : pid_(pid), outFd_(outFd) {}
  void closeOutput();

  pid_t pid_;
  int outFd_;
  std::string output_;
};

// This process's environment with name set to value.
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value);

}  // namespace tavrin::pipelinebench
