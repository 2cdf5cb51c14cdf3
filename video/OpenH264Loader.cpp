#include "video/OpenH264Loader.h"

#include "common/Log.h"
#include "common/Str.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "video/OpenH264.h"

namespace tavrin::video {

OpenH264SearchInputs OpenH264SearchInputs::FromPlatform() {
  OpenH264SearchInputs in;
  in.executablePath = platform::ExecutablePath();
  in.programName = platform::ProgramName();
  in.dataDirectory = platform::DataDirectory();
  in.agentInstallDirectory = platform::AgentInstallDirectory();
  in.fileName = platform::OpenH264FileName();
  return in;
}

std::vector<std::string> OpenH264Candidates(const OpenH264SearchInputs& in) {
  const std::string exePath = in.executablePath.ok() ? in.executablePath.value() : std::string();
  return {
      platform::JoinPath(platform::DirectoryOf(exePath), in.fileName),
      platform::JoinPath(in.dataDirectory, in.fileName),
      platform::JoinPath(in.agentInstallDirectory, in.fileName),
      in.fileName,
      "./" + in.fileName,
      platform::JoinPath(platform::DirectoryOf(in.programName), in.fileName),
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
  Log(Cat("[OpenH264] Executable dir: ", platform::DirectoryOf(exePath)));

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
