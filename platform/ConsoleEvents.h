// Console interrupt and termination events (SIGINT / SIGTERM, SIGHUP on
// POSIX; Ctrl+C / Ctrl+Break, close, log-off, shutdown on Windows).
//
// Once subscribed, the events are no longer handled by the system's default
// action: they are queued here, and later ones are absorbed.
#pragma once

#include <memory>
#include <optional>

#include "common/Signal.h"

namespace tavrin::platform {

enum class ConsoleEvent { Interrupt, Terminate };

// "interrupt" or "terminated".
const char* ConsoleEventName(ConsoleEvent e);

class ConsoleEvents {
 public:
  virtual ~ConsoleEvents() = default;
  // Waits for the next event; nullopt when stop fired first.
  virtual std::optional<ConsoleEvent> Wait(const OneShot& stop) = 0;
  // Subscribes the process (one subscriber per process).
  static std::unique_ptr<ConsoleEvents> Subscribe();
};

}  // namespace tavrin::platform
