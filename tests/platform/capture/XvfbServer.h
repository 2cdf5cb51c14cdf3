// A private Xvfb for tests and benchmarks. Xvfb picks a free display number
// itself (-displayfd) and reports it once it accepts connections, so
// parallel runs never race for a number. The server dies with this object,
// and with this process should it die first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Result.h"

namespace tavrin::capturetest {

class XvfbServer {
 public:
  struct Options {
    std::string screen = "1920x1080x24";  // -screen 0 <screen>
    std::vector<std::string> extraArgs;   // e.g. {"-extension", "MIT-SHM"}
    // Runs the server in an IPC namespace of its own, where this process's
    // shared-memory segments do not exist (as for a server on another host).
    bool ownIPCNamespace = false;
    std::chrono::seconds startLimit{60};
  };

  static Result<std::unique_ptr<XvfbServer>> Start(const Options& options);
  // Whether this process may create IPC namespaces (root or CAP_SYS_ADMIN).
  static bool CanUseOwnIPCNamespace();

  ~XvfbServer();  // Stop()
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& DisplayName() const { return display_; }  // ":N"
  // Terminates the server and waits for it; SIGKILL when it lingers.
  void Stop();
  // Kills the server abruptly, as a crash would, and waits for it.
  void Kill();

 private:
  XvfbServer() = default;

  pid_t pid_ = -1;
  std::string display_;
  std::string logPath_;
};

}  // namespace tavrin::capturetest
