#include "video/OpenH264Loader.h"

#include "common/Log.h"
#include "common/Str.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "video/OpenH264.h"

namespace tavrin::video {

namespace {

#ifdef _WIN32
constexpr const char* kLibraryFile = "openh264-2.4.1-win64.dll";
#else
constexpr const char* kLibraryFile = "libopenh264.so.7";  // Debian's libopenh264-7, API 2.x
#endif

// Lexical clean of a slash-separated path, in the shape the log lines and
// the loader expect: no "." elements, no doubled separators, ".." resolved
// where the path allows it, "." for an empty result.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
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

// Everything before the last separator, cleaned; "." when there is none.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string join(const std::string& dir, const std::string& file) { return cleanPath(dir + "/" + file); }

}  // namespace

OpenH264SearchInputs OpenH264SearchInputs::FromPlatform() {
  OpenH264SearchInputs in;
  in.executablePath = platform::ExecutablePath();
  in.programName = platform::ProgramName();
  in.dataDirectory = platform::DataDirectory();
  in.agentInstallDirectory = platform::AgentInstallDirectory();
  in.fileName = kLibraryFile;
  return in;
}

std::vector<std::string> OpenH264Candidates(const OpenH264SearchInputs& in) {
  const std::string exePath = in.executablePath.ok() ? in.executablePath.value() : std::string();
  return {
      join(directoryOf(exePath), in.fileName),
      join(in.dataDirectory, in.fileName),
      join(in.agentInstallDirectory, in.fileName),
      in.fileName,
      "./" + in.fileName,
      join(directoryOf(in.programName), in.fileName),
  };
}

OpenH264Loader::OpenH264Loader() : OpenH264Loader(nullptr, std::nullopt) {}

OpenH264Loader::OpenH264Loader(Opener opener, std::optional<OpenH264SearchInputs> inputs)
    : opener_(opener ? std::move(opener) : Opener(&OpenH264::Open)), inputs_(std::move(inputs)) {}

Error OpenH264Loader::Load() {
  Error outcome;
  std::call_once(loadOnce_, [&] { outcome = search(); });
  return outcome;
}

Error OpenH264Loader::search() {
  const OpenH264SearchInputs in = inputs_ ? *inputs_ : OpenH264SearchInputs::FromPlatform();
  // A path the system cannot give is not worth a message of its own: the
  // first candidate then falls back to the bare file name.
  const std::string exePath = in.executablePath.ok() ? in.executablePath.value() : std::string();
  Log(Cat("[OpenH264] Executable path: ", exePath));
  Log(Cat("[OpenH264] Executable dir: ", directoryOf(exePath)));

  for (const std::string& candidate : OpenH264Candidates(in)) {
    Log(Cat("[OpenH264] Trying path: ", candidate));
    const Error err = opener_(candidate);
    if (!err) {
      Log(Cat("[OpenH264] SUCCESS: Loaded from ", candidate));
      loaded_.store(true, std::memory_order_release);
      return Error();
    }
    Log(Cat("[OpenH264] Failed: ", err));
  }
  return Error::New("failed to load OpenH264 DLL from any location");
}

Error OpenH264Loader::LoadErr() const {
  std::lock_guard lock(errMu_);
  return loadErr_;
}

void OpenH264Loader::SetLoadErr(Error err) {
  std::lock_guard lock(errMu_);
  loadErr_ = std::move(err);
}

}  // namespace tavrin::video
