// CPU time of this process and of others (the X server, gst-launch-1.0),
// which the benchmark reads while they run.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tavrin::pipelinebench {

// User + system time of all threads of a process, in milliseconds; none
// when the process is gone or unreadable.
std::optional<double> ProcessCPUMs(pid_t pid);
double OwnCPUMs();

// The CPU a process spends between Start and Stop.
class CPUMeter {
 public:
  explicit CPUMeter(std::optional<pid_t> pid) : pid_(pid) {}
  void Start() { start_ = read(); }
  // NaN when either reading failed or there is no process to read.
  double Stop() const;

 private:
  std::optional<double> read() const { return pid_ ? ProcessCPUMs(*pid_) : std::nullopt; }
  std::optional<pid_t> pid_;
  std::optional<double> start_;
};

// The process of the X server at display, as the kernel reports the peer of
// a local connection: works for a private Xvfb and a local $DISPLAY alike,
// not for one reached over TCP.
std::optional<pid_t> XServerPID(const std::string& display);

// The three load averages of /proc/loadavg, "1.00 0.50 0.25".
std::string LoadAverage();

}  // namespace tavrin::pipelinebench
