// The helper's command line. The service launches the helper with flags in
// the classic single-dash/double-dash style and reads the exit code, so the
// accepted forms, the error lines and the codes (0 help, 2 malformed) are
// part of the contract with the service and must not drift.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::helper {

struct Options {
  uint64_t sessionID = 0;
  std::string token;
  bool version = false;
};

struct ParseOutcome {
  std::optional<Options> options;  // set when the program goes on
  int exitCode = 0;                // meaningful when options is empty
  std::string stdoutText, stderrText;
};

// Pure: no output and no exit, so main decides how to write and leave.
// args excludes the program path.
ParseOutcome ParseCommandLine(std::string_view programPath, const std::vector<std::string>& args);

std::string UsageText(std::string_view programPath);

}  // namespace tavrin::helper
