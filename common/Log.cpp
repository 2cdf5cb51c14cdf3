#include "common/Log.h"

#include <cstdio>
#include <mutex>

namespace tavrin::logging {

namespace {

// The sink is shared between the logger and whoever installed it (the
// start-up code keeps it to close the file as its last clean-up step).
std::mutex gMu;
std::shared_ptr<LogSink> gSink;

}  // namespace

std::string FormatLine(const WallTime& t, std::string_view message, bool microseconds) {
  const CivilTime c = ToCivil(t.unixSeconds, t.offsetSeconds);
  char head[48];
  int n;
  if (microseconds) {
    n = std::snprintf(head, sizeof head, "%04lld/%02d/%02d %02d:%02d:%02d.%06d ", static_cast<long long>(c.year),
                      c.month, c.day, c.hour, c.minute, c.second, t.nanos / 1000);
  } else {
    n = std::snprintf(head, sizeof head, "%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(c.year), c.month,
                      c.day, c.hour, c.minute, c.second);
  }
  // One message is one line of the shared file, whatever its producer
  // forgot to escape: a break inside it would let text from outside forge
  // whole lines. Only the one line feed that ends it stays.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line(head, static_cast<size_t>(n));
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

void SetSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(gMu);
  gSink = std::move(sink);
}

void Println(std::string_view message) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(gMu);
    sink = gSink;
  }
  if (sink) {
    sink->WriteLine(FormatLine(LocalNow(), message, true));
    return;
  }
  const std::string line = FormatLine(LocalNow(), message, false);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::logging
