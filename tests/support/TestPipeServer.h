// The service end of the helper's pipe, for tests: a Unix socket in a
// private temporary directory (POSIX) or a named pipe of a unique name
// (Windows). One client at a time. Every blocking call gives up after a few
// seconds so a broken client fails the test instead of hanging it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::testsupport {

class TestPipeServer {
 public:
  // Listening from the start: a client may dial before Accept is called.
  static std::unique_ptr<TestPipeServer> Create();
  virtual ~TestPipeServer() = default;

  // The name platform::DialPipe takes.
  virtual const std::string& Name() const = 0;
  // Waits for the next client.
  virtual bool Accept() = 0;
  virtual bool Send(std::string_view bytes) = 0;
  // Some bytes from the client; nullopt on time-out or when it closed.
  virtual std::optional<std::string> Receive() = 0;
  // Bytes sent that the client has not read yet; -1 where the platform
  // cannot tell (a named pipe's server end cannot).
  virtual int Unread() const = 0;
  // Disconnects the current client.
  virtual void CloseClient() = 0;

  // What DialPipe reports for a pipe name nobody serves.
  static std::string MissingPipeError(const std::string& name);
};

}  // namespace tavrin::testsupport
