// Keeps one source of log lines (a viewer's input events, a failure that
// repeats on every tick of a loop) from filling the log file that every
// helper on the machine shares. In each interval the first lines of a burst
// are written; the rest are only counted, and one summary line says how
// many were left out:
//
//   "<tag> <n> more <what> suppressed in the last <duration>"
//
// The summary is written before the first line of the next interval; a
// source that has gone quiet is reported by FlushIfDue (for an owner that
// ticks anyway) or Flush (for an owner that is stopping), so that no count
// is lost without a trace.
//
// Thread-safe: handlers and loops of one source may call it from any
// thread. Summaries go to the process log outside the limiter's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Time.h"

namespace tavrin {

struct LogLimits {
  // Lines written per interval before the rest are counted.
  int64_t burst = 20;
  Nanoseconds interval = std::chrono::seconds(10);
};

class LogLimiter {
 public:
  using Clock = std::function<SteadyTime()>;

  // tag may be empty for sources whose lines carry none. The steady clock
  // when clock is empty.
  LogLimiter(std::string tag, std::string what, LogLimits limits = {}, Clock clock = {});
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // True when the caller may write its line; false when the line is to be
  // dropped (it is counted). Writes a summary that has become due first.
  // Callers that build costly lines ask before building them.
  bool Admit();
  // Admit, and the line to the process log when admitted.
  void Write(std::string_view line);

  // Writes the summary of an interval that has passed, if anything was
  // left out in it.
  void FlushIfDue();
  // Writes the summary of what has been left out so far, due or not. The
  // burst already used stays used: flushing lets no more lines through.
  void Flush();

 private:
  // The summary of the lines counted since since_, and a new count; under mu_.
  std::optional<std::string> takeSummary(SteadyTime now);

  const std::string tag_;
  const std::string what_;
  const LogLimits limits_;
  const Clock clock_;

  std::mutex mu_;
  std::optional<SteadyTime> windowStart_;  // none until the first line
  int64_t admitted_ = 0;                   // in this window
  int64_t suppressed_ = 0;                 // since since_
  SteadyTime since_{};
};

}  // namespace tavrin
