#include "platform/Paths.h"

namespace tavrin::platform {

namespace {
constexpr const char* kDataDir = "/var/lib/tavrin";
constexpr const char* kRunDir = "/run/tavrin";
}  // namespace

std::string DataDirectory() { return kDataDir; }
std::string LogFilePath() { return std::string(kDataDir) + "/tavrin-desktop.log"; }
std::string OfferCopyPath() { return std::string(kDataDir) + "/last_sdp.txt"; }
std::string PipeName(uint32_t sessionID) { return std::string(kRunDir) + "/TavrinDesktop_" + std::to_string(sessionID); }
std::string MutexName(uint64_t sessionID) {
  return std::string(kRunDir) + "/TavrinDesktop_" + std::to_string(sessionID) + ".lock";
}
std::string AgentInstallDirectory() { return "/opt/tavrin-agent"; }

}  // namespace tavrin::platform
