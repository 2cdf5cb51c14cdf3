// Buffered line reading and writing over the pipe connection.
//
// LineReader keeps the bytes of an unfinished line across failed reads, so a
// line that arrives in two pieces more than a read deadline apart is still
// one line. BufferedWriter's first failure is permanent: every later write or
// flush returns the same error and buffered bytes are dropped.
//
// A line longer than LineReader's cap (line feed included) is a read error:
// a broken service cannot grow the helper's memory without end. The largest
// real message, an offer with its candidates, is a few KiB.
//
// Neither is thread-safe; the IPC client serialises access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "platform/Pipe.h"

namespace tavrin::ipc {

inline constexpr size_t kMaxLineBytes = 1 << 20;

class LineReader {
 public:
  LineReader(platform::PipeConnection& conn, size_t bufferSize, size_t maxLine = kMaxLineBytes)
      : conn_(conn), buf_(bufferSize), maxLine_(maxLine) {}
  // The next line including its line feed. On a read failure the partial
  // line stays buffered for the next call and the failure is returned. A
  // line over the cap fails with "line exceeds N bytes", and so does every
  // later call: the stream has lost its framing.
  Result<std::string> ReadLine();

 private:
  platform::PipeConnection& conn_;
  std::vector<char> buf_;
  size_t maxLine_;
  Error tooLong_;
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
