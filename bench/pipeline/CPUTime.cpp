#include "CPUTime.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/Str.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise reach the
// project's headers.
#include <X11/Xlib.h>

namespace tavrin::pipelinebench {

namespace {

double toMs(const timespec& ts) { return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6; }

// utime + stime from /proc/<pid>/stat, in clock ticks of usually 10 ms.
std::optional<double> fromProcStat(pid_t pid) {
  std::ifstream in(Cat("/proc/", pid, "/stat"));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses, so fields count from
  // the last ')': utime and stime (fields 14 and 15) are the 12th and 13th
  // after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat.c_str() + close + 1;
  const char* end = stat.c_str() + stat.size();
  long long fields[13] = {};  // signed: tpgid is -1 without a terminal
  for (int i = 0; i < 13; ++i) {
    while (p < end && *p == ' ') ++p;
    if (i == 0) {  // the state letter
      while (p < end && *p != ' ') ++p;
      continue;
    }
    const auto [next, ec] = std::from_chars(p, end, fields[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  return static_cast<double>(fields[11] + fields[12]) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> ProcessCPUMs(pid_t pid) {
  // The process CPU clock counts in nanoseconds, and Linux lets any process
  // read another's; /proc is the fallback.
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) return toMs(ts);
  return fromProcStat(pid);
}

double OwnCPUMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return toMs(ts);
}

double CPUMeter::Stop() const {
  const std::optional<double> end = read();
  return start_ && end ? *end - *start_ : std::nan("");
}

std::optional<pid_t> XServerPID(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool ok = ::getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0;
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return cred.pid;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
  return text;
}

}  // namespace tavrin::pipelinebench
