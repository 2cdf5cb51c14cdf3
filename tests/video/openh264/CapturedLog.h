// Collects the process log's lines for assertions, without their time
// prefix. Installed for the life of the object.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"

namespace tavrin::video::testing {

class CapturedLog : public LogSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Drop the "YYYY/MM/DD HH:MM:SS.uuuuuu " prefix and the line feed.
    lines_.emplace_back(line.substr(27, line.size() - 28));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& l : Lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool Contains(const std::string& needle) { return Count(needle) > 0; }
  // Polls for lines from another thread; false after a generous limit.
  bool WaitFor(const std::string& needle, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count(needle) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Routes the process log into a CapturedLog while in scope.
class ScopedCapture {
 public:
  ScopedCapture() : log_(std::make_shared<CapturedLog>()) { logging::SetSink(log_); }
  ~ScopedCapture() { logging::SetSink(nullptr); }
  CapturedLog& operator*() { return *log_; }
  CapturedLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<CapturedLog> log_;
};

}  // namespace tavrin::video::testing
