// Whom the helper trusts to serve its pipe: the token goes to the server,
// so only the system (LocalSystem) or the helper's own user may serve it.
#pragma once

#include <windows.h>

#include <string>

#include "common/Error.h"

namespace tavrin::platform::win {

// True when server is LocalSystem's SID or equal to self.
bool TrustedServerUser(PSID server, PSID self);

// Looks up the user of the process serving pipe and checks it; an error
// names what failed or whom the server runs as.
Error CheckPipeServer(HANDLE pipe, const std::string& op);

}  // namespace tavrin::platform::win
