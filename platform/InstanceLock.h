// The single-instance guard of one session: a system-wide lock that the
// system releases when its holder dies (an abandoned lock counts as taken).
#pragma once

#include <memory>
#include <string>

#include "common/Result.h"

namespace tavrin::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // releases the lock
  // Whether the previous owner died holding it.
  virtual bool WasAbandoned() const = 0;
};

// Errors: "CreateMutex failed: %w", "WaitForSingleObject failed: %w",
// "mutex already owned by another instance", "unexpected wait result: %d".
Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& name);

}  // namespace tavrin::platform
