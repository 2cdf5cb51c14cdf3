// A shared library loaded at run time (dlopen / LoadLibraryW).
#pragma once

#include <memory>
#include <string>

#include "common/Result.h"

namespace tavrin::platform {

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;  // unloads
  // The address of an exported symbol, or an error naming it.
  virtual Result<void*> Symbol(const std::string& name) const = 0;

  // Opens the file at path, passed to the system loader unchanged. The
  // error text is the system loader's own.
  static Result<std::unique_ptr<DynamicLibrary>> Open(const std::string& path);
};

}  // namespace tavrin::platform
