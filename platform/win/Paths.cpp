#include "platform/Paths.h"

#include <vector>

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
std::string OpenH264FileName() { return "openh264-2.4.1-win64.dll"; }

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:" or "\\\\server\\share" at the start of path; 0 for none.
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) return 2;
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    size_t server = 2;
    while (server < path.size() && !isSeparator(path[server])) ++server;
    if (server >= path.size()) return 0;
    size_t share = server + 1;
    while (share < path.size() && !isSeparator(path[share])) ++share;
    return share > server + 1 ? share : 0;
  }
  return 0;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const size_t volumeEnd = volumeLength(path);
  std::string volume(path.substr(0, volumeEnd));
  for (char& c : volume) c = c == '/' ? '\\' : c;
  const std::string_view rest = path.substr(volumeEnd);
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) ++j;
    const std::string_view part = rest.substr(i, j - i);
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
  std::string out = volume + (rooted ? "\\" : "");
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return ".";
  if (out == volume && !rooted) return out + ".";  // "C:" alone is the current directory of drive C
  return out;
}

std::string DirectoryOf(std::string_view path) {
  const size_t volumeEnd = volumeLength(path);
  size_t last = path.size();
  while (last > volumeEnd && !isSeparator(path[last - 1])) --last;
  if (last == 0) return ".";
  return CleanPath(path.substr(0, last));
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return CleanPath(file);
  return CleanPath(std::string(dir) + "\\" + std::string(file));
}

}  // namespace tavrin::platform
