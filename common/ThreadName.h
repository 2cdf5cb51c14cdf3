// Names the calling thread as the system's tools show it (top -H, ps -L,
// /proc/PID/task/TID/comm; a debugger on Windows), so that a profile of a
// helper tells the capture loop from the socket thread. At most 15
// characters are kept on Linux.
#pragma once

#include <string_view>

namespace tavrin {

void NameThisThread(std::string_view name);

}  // namespace tavrin
