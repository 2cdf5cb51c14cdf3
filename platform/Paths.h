// Fixed names of the helper on this platform.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::platform {

std::string DataDirectory();   // log directory, also home of the offer copy
std::string LogFilePath();     // DataDirectory()/tavrin-desktop.log
std::string OfferCopyPath();   // DataDirectory()/last_sdp.txt
std::string PipeName(uint32_t sessionID);
// The single-instance guard's name ("mutex name"); takes the full parsed
// session ID, which may exceed 32 bits.
std::string MutexName(uint64_t sessionID);
// The agent's install directory (a place OpenH264 may be found).
std::string AgentInstallDirectory();

}  // namespace tavrin::platform
