// How the instance lock reads the result of its zero-time wait on the
// session's mutex (kept apart so that the mapping is tested on its own).
#pragma once

#include <windows.h>

namespace tavrin::platform::win {

enum class WaitOutcome {
  Acquired,           // WAIT_OBJECT_0
  AcquiredAbandoned,  // WAIT_ABANDONED: the previous owner died holding it
  HeldElsewhere,      // WAIT_TIMEOUT
  Failed,             // WAIT_FAILED
  Unexpected,         // anything else
};

WaitOutcome ClassifyMutexWait(DWORD result);

}  // namespace tavrin::platform::win
