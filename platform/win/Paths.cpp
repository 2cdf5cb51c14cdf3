#include "platform/Paths.h"

namespace tavrin::platform {

namespace {
constexpr const char* kDataDir = "C:\\ProgramData\\Tavrin";
}  // namespace

std::string DataDirectory() { return kDataDir; }
std::string LogFilePath() { return std::string(kDataDir) + "\\tavrin-desktop.log"; }
std::string OfferCopyPath() { return std::string(kDataDir) + "\\last_sdp.txt"; }
std::string PipeName(uint32_t sessionID) { return "\\\\.\\pipe\\TavrinDesktop_" + std::to_string(sessionID); }
// Global\: one namespace for all sessions, so the name alone keeps two
// helpers of one session apart whichever session started them.
std::string MutexName(uint64_t sessionID) { return "Global\\TavrinDesktop_" + std::to_string(sessionID); }
std::string AgentInstallDirectory() { return "C:\\Program Files\\Tavrin Agent"; }

}  // namespace tavrin::platform
