// The client end of the service pipe: a byte stream with deadlines.
//
// Errors: a passed deadline gives an error that says "i/o timeout" and is
// of kind Timeout; the server closing its end gives "EOF" (EndOfStream).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/Result.h"
#include "common/Time.h"

namespace tavrin::platform {

class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Reads at least one byte.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data, or fails.
  virtual Error Write(std::span<const char> data) = 0;
  // After the deadline, pending and later reads (writes) fail with a
  // time-out until the deadline is set anew. nullopt: no deadline.
  virtual void SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<SteadyTime> deadline) = 0;
  // Wakes pending reads and writes; later calls fail. Idempotent.
  virtual Error Close() = 0;
};

// Opens the existing pipe. While the server is busy, tries again every
// 10 ms until timeout has passed ("i/o timeout"); any other failure returns
// at once. Before returning it checks that the server is trusted (the
// system or our own user); an untrusted server fails the dial.
Result<std::unique_ptr<PipeConnection>> DialPipe(const std::string& name, Nanoseconds timeout);

}  // namespace tavrin::platform
