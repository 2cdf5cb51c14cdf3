// Facts about the running process.
#pragma once

#include <cstdint>
#include <string>

#include "common/Result.h"

namespace tavrin::platform {

int64_t CurrentProcessID();
Result<std::string> ExecutablePath();

}  // namespace tavrin::platform

namespace tavrin::platform {

// The program name the process was started with (argument zero); set once
// by main before anything reads it.
void SetProgramName(std::string name);
const std::string& ProgramName();

}  // namespace tavrin::platform
