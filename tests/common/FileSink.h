// A log sink that keeps what the log file would receive, byte for byte, and
// reads it back as the file's lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Log.h"

namespace tavrin::testing {

class FileSink final : public LogSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    file_.append(line);
  }
  // The file split at line feeds, each without its time prefix.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = file_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(file_.substr(start + kPrefix, end - start - kPrefix));
    }
    EXPECT_EQ(start, file_.size()) << "the file does not end in a line feed";
    return lines;
  }

 private:
  static constexpr size_t kPrefix = sizeof "2026/01/01 00:00:00.000000 " - 1;
  std::mutex mu_;
  std::string file_;
};

// Routes the process log into a FileSink while in scope.
class ScopedFileSink {
 public:
  ScopedFileSink() { logging::SetSink(sink_); }
  ~ScopedFileSink() { logging::SetSink(nullptr); }
  ScopedFileSink(const ScopedFileSink&) = delete;
  ScopedFileSink& operator=(const ScopedFileSink&) = delete;
  std::vector<std::string> Lines() { return sink_->Lines(); }

 private:
  std::shared_ptr<FileSink> sink_ = std::make_shared<FileSink>();
};

}  // namespace tavrin::testing
