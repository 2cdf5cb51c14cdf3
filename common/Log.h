// The process log: one logger, no levels. Each line is
// "YYYY/MM/DD HH:MM:SS.uuuuuu message" in local time, handed to the sink in
// one piece so that the sink can write it with a single system call. A line
// feed or carriage return inside a message is written as \n or \r, so that
// a message is always exactly one line; text from outside the process is
// still escaped where it is logged (common/LogText.h).
//
// Until a sink is installed, lines go to standard error with the time to the
// second only (the layout start-up errors are reported in).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/Time.h"

namespace tavrin {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one whole line (ending in a line feed) atomically.
  virtual void WriteLine(std::string_view line) = 0;
};

namespace logging {

// Installs the sink for all later lines; nullptr goes back to standard error.
void SetSink(std::shared_ptr<LogSink> sink);
void Println(std::string_view message);

// The line layout, exposed for tests.
std::string FormatLine(const WallTime& t, std::string_view message, bool microseconds);

}  // namespace logging

// Shorthand used throughout the helper.
inline void Log(std::string_view message) { logging::Println(message); }

}  // namespace tavrin
