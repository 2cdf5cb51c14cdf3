// Tasks that may outlive whoever waits for them: a call into a library that
// can hang (an encoder's creation, applying an offer, a name lookup) runs on
// a thread of its own, and its caller stops waiting after a time limit. The
// task keeps shared ownership of everything it touches, so it is safe while
// the process runs; what remains is the end of the process, where statics
// are torn down. Every such task is counted here, and the process waits for
// them (bounded) before it exits, or leaves without running static
// destructors when one is still stuck.
#pragma once

#include <functional>

#include "common/Error.h"
#include "common/Time.h"

namespace tavrin {

// Starts fn on a detached thread, counted until fn returns. Fails when the
// thread cannot be started (no thread is left running then).
Error StartDetachedTask(std::function<void()> fn);

// Detached tasks still running.
int RunningDetachedTasks();

// Waits until no detached task runs or the deadline passes; true when none
// runs.
bool WaitForDetachedTasks(SteadyTime deadline);

}  // namespace tavrin
