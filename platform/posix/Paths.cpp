#include "platform/Paths.h"

#include <vector>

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
std::string OpenH264FileName() { return "libopenh264.so.7"; }  // Debian's libopenh264-7, API 2.x

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  return CleanPath(std::string(dir) + "/" + std::string(file));
}

}  // namespace tavrin::platform
