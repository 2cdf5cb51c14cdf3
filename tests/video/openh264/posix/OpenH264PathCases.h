// The search's path expectations with Linux's fixed names and separators.
#pragma once

#include <string>
#include <vector>

namespace tavrin::video::testing {

struct SearchPaths {
  const char* dataDirectory = "/var/lib/tavrin";
  const char* agentInstallDirectory = "/opt/tavrin-agent";
  const char* fileName = "libopenh264.so.7";
  // An executable and the program name it was started with, and the six
  // candidates they give, in order.
  const char* executable = "/usr/lib/tavrin/tavrin-desktop";
  const char* executableDirectory = "/usr/lib/tavrin";
  const char* program = "/usr/bin/tavrin-desktop";
  std::vector<std::string> candidates = {"/usr/lib/tavrin/libopenh264.so.7", "/var/lib/tavrin/libopenh264.so.7",
                                         "/opt/tavrin-agent/libopenh264.so.7", "libopenh264.so.7",
                                         "./libopenh264.so.7", "/usr/bin/libopenh264.so.7"};
  // Another executable, the directory logged for it, and the candidate
  // in the agent's install directory (the third).
  const char* otherExecutable = "/srv/app/tavrin-desktop";
  const char* otherDirectory = "/srv/app";
  const char* agentCandidate = "/opt/tavrin-agent/libopenh264.so.7";
  const char* dataCandidate = "/var/lib/tavrin/libopenh264.so.7";
};

// A path as executable and as program name, and the candidate its
// directory gives.
struct DirectoryCase {
  const char* path;
  const char* candidate;
};
inline std::vector<DirectoryCase> DirectoryCases() {
  return {
      {"tavrin-desktop", "libopenh264.so.7"},  // no directory part: the bare name
      {"", "libopenh264.so.7"},
      {"./tavrin-desktop", "libopenh264.so.7"},
      {"bin/tavrin-desktop", "bin/libopenh264.so.7"},
      {"/tavrin-desktop", "/libopenh264.so.7"},
      {"//opt//tavrin/./bin/../tavrin-desktop", "/opt/tavrin/libopenh264.so.7"},
      {"../x/tavrin-desktop", "../x/libopenh264.so.7"},
      {"/../tavrin-desktop", "/libopenh264.so.7"},
  };
}

// The system loader's words for a missing file and a missing export.
inline std::string MissingFileText(const std::string& path) {
  return path + ": cannot open shared object file: No such file or directory";
}
inline std::string MissingEntryText() { return "undefined symbol: WelsGetCodecVersionEx"; }

}  // namespace tavrin::video::testing
