// Facts about the running process.
#pragma once

#include <cstdint>
#include <string>

#include "common/Result.h"

namespace tavrin::platform {

int64_t CurrentProcessID();
Result<std::string> ExecutablePath();

}  // namespace tavrin::platform
