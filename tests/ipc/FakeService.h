// The service end of the pipe for client tests, driven line by line from
// the test thread (over the platform's test pipe server).
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"
#include "tests/support/TestPipeServer.h"

namespace tavrin::ipc::testing {

class FakeService {
 public:
  const std::string& Path() const { return server_->Name(); }

  bool Accept() { return server_->Accept(); }
  void SendRaw(const std::string& bytes) {
    if (!server_->Send(bytes)) std::abort();
  }
  void Send(const std::string& line) { SendRaw(line + "\n"); }
  // Bytes sent that the client has not read yet.
  int Unread() const { return server_->Unread(); }
  // The next line without its line feed; nullopt on time-out or close.
  std::optional<std::string> ReadLine() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      std::optional<std::string> more = server_->Receive();
      if (!more) return std::nullopt;
      buf_ += *more;
    }
  }
  void CloseClient() { server_->CloseClient(); }

 private:
  std::unique_ptr<tavrin::testsupport::TestPipeServer> server_ = tavrin::testsupport::TestPipeServer::Create();
  std::string buf_;
};

// Collects the process log's lines for assertions.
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
  bool Contains(const std::string& needle) {
    for (const auto& l : Lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::ipc::testing
