#include "common/LogLimiter.h"

#include <algorithm>

#include "common/GoFormat.h"
#include "common/Log.h"
#include "common/Str.h"

namespace tavrin {

namespace {

// Whole seconds read best in a summary; a count over less than one second
// is still "the last 1s".
std::string roundedSeconds(Nanoseconds d) {
  const int64_t seconds = std::max<int64_t>(1, (d + std::chrono::milliseconds(500)) / std::chrono::seconds(1));
  return FormatDuration(std::chrono::seconds(seconds));
}

}  // namespace

LogLimiter::LogLimiter(std::string tag, std::string what, LogLimits limits, Clock clock)
    : tag_(std::move(tag)),
      what_(std::move(what)),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })) {}

std::optional<std::string> LogLimiter::takeSummary(SteadyTime now) {
  std::optional<std::string> summary;
  if (suppressed_ > 0) {
    summary = Cat(tag_, tag_.empty() ? "" : " ", suppressed_, " more ", what_, " suppressed in the last ",
                  roundedSeconds(now - since_));
  }
  suppressed_ = 0;
  since_ = now;
  return summary;
}

bool LogLimiter::Admit() {
  const SteadyTime now = clock_();
  std::optional<std::string> summary;
  bool admit;
  {
    std::lock_guard lock(mu_);
    if (!windowStart_ || now - *windowStart_ >= limits_.interval) {
      summary = takeSummary(now);
      windowStart_ = now;
      admitted_ = 0;
    }
    admit = admitted_ < limits_.burst;
    if (admit) {
      ++admitted_;
    } else {
      ++suppressed_;
    }
  }
  if (summary) Log(*summary);
  return admit;
}

void LogLimiter::Write(std::string_view line) {
  if (Admit()) Log(line);
}

void LogLimiter::FlushIfDue() {
  const SteadyTime now = clock_();
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mu_);
    if (!windowStart_ || now - *windowStart_ < limits_.interval) return;
    summary = takeSummary(now);
    windowStart_.reset();
  }
  if (summary) Log(*summary);
}

void LogLimiter::Flush() {
  const SteadyTime now = clock_();
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mu_);
    summary = takeSummary(now);
  }
  if (summary) Log(*summary);
}

}  // namespace tavrin
