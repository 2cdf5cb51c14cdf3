// The shared log file: created with its directory if missing, opened for
// appending, each line written with one system call so that lines of
// concurrent threads and processes never mix.
#pragma once

#include <memory>
#include <string>

#include "common/Log.h"
#include "common/Result.h"

namespace tavrin::platform {

class LogFile : public LogSink {
 public:
  // Creates dir (with parents) and opens dir/name for appending.
  static Result<std::shared_ptr<LogFile>> Open(const std::string& dir, const std::string& path);
  virtual Error Close() = 0;
};

// Creates a directory and its missing parents (0755 where modes exist).
Error MakeDirectories(const std::string& dir);

}  // namespace tavrin::platform
