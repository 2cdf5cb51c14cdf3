// The helper's arguments, NUL-separated in the input.
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "helper/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tavrin::fuzz::AsText(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto outcome = tavrin::helper::ParseCommandLine("tavrin-desktop", args);
  tavrin::fuzz::Require(outcome.options.has_value() || outcome.exitCode == 0 || outcome.exitCode == 2);
  return 0;
}
