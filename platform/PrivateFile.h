// Whole-file writes readable and writable by the helper's own account only.
#pragma once

#include <string>
#include <string_view>

#include "common/Error.h"

namespace tavrin::platform {

// Creates the file or truncates it, writes all of data and closes it. The
// file is left with owner-only access (POSIX: mode 0600, also when it
// existed with another mode). Errors read "open <path>: <reason>" and the like.
Error WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace tavrin::platform
