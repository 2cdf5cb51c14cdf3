// errno as an Error, in the lower-case wording of system error texts
// ("no such file or directory").
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "common/Error.h"

namespace tavrin::platform {

inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

// "<op>: <errno text>"
inline Error SysError(const std::string& op, int err) { return Error::New(op + ": " + ErrnoText(err)); }

}  // namespace tavrin::platform
