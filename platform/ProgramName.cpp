#include "platform/Process.h"

namespace tavrin::platform {

namespace {
std::string& programName() {
  static std::string name;
  return name;
}
}  // namespace

void SetProgramName(std::string name) { programName() = std::move(name); }
const std::string& ProgramName() { return programName(); }

}  // namespace tavrin::platform
