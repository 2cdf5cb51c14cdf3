// Buffered line reading and writing over the pipe connection.
//
// LineReader keeps the bytes of an unfinished line across failed reads, so a
// line that arrives in two pieces more than a read deadline apart is still
// one line. BufferedWriter's first failure is permanent: every later write or
// flush returns the same error and buffered bytes are dropped.
//
// Neither is thread-safe; the IPC client serialises access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "platform/Pipe.h"

namespace tavrin::ipc {

class LineReader {
 public:
  LineReader(platform::PipeConnection& conn, size_t bufferSize) : conn_(conn), buf_(bufferSize) {}
  // The next line including its line feed. On a read failure the partial
  // line stays buffered for the next call and the failure is returned.
  Result<std::string> ReadLine();

 private:
  platform::PipeConnection& conn_;
  std::vector<char> buf_;
  std::string pending_;
};

class BufferedWriter {
 public:
  BufferedWriter(platform::PipeConnection& conn, size_t bufferSize) : conn_(conn), cap_(bufferSize) {
    buf_.reserve(bufferSize);
  }
  Error Write(std::string_view data);
  Error Flush();

 private:
  Error flushFull();
  platform::PipeConnection& conn_;
  size_t cap_;
  std::string buf_;
  Error err_;
};

}  // namespace tavrin::ipc
