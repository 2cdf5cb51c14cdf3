#include "platform/ConsoleEvents.h"

namespace tavrin::platform {

const char* ConsoleEventName(ConsoleEvent e) { return e == ConsoleEvent::Interrupt ? "interrupt" : "terminated"; }

}  // namespace tavrin::platform
