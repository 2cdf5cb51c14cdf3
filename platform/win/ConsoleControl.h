// How console control events map to the helper's two events (kept apart so
// that the mapping is tested without a console).
#pragma once

#include <windows.h>

#include <optional>

#include "platform/ConsoleEvents.h"

namespace tavrin::platform::win {

// Ctrl+C, Ctrl+Break: interrupt; close, log-off, shutdown: terminate;
// anything else is not ours (nullopt: left to the next handler).
std::optional<ConsoleEvent> ConsoleEventOf(DWORD ctrlType);

// For close, log-off and shutdown the system ends the process as soon as
// the handler returns; a handler that keeps the event must not return, so
// that the process can finish its own shutdown within the grace period.
bool HandlerMustNotReturn(DWORD ctrlType);

}  // namespace tavrin::platform::win
