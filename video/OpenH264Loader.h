// The search for the OpenH264 library file: six candidate paths tried in a
// fixed order, stopping at the first that opens. It runs at most once per
// owner (the session manager), whose three library-load fields this class
// holds: whether a candidate opened, the error the owner kept from the first
// search, and the once-guard.
//
// Thread-safe. Concurrent first calls run one search; the others wait for it
// and then see its outcome in Loaded().
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/Result.h"

namespace tavrin::video {

// The platform facts the candidates are built from.
struct OpenH264SearchInputs {
  Result<std::string> executablePath = std::string();  // an error counts as ""
  std::string programName;                              // argument zero
  std::string dataDirectory;
  std::string agentInstallDirectory;
  std::string fileName;

  // The running process's facts and this platform's library file name.
  static OpenH264SearchInputs FromPlatform();
};

// The six candidates in search order; a path may occur more than once.
std::vector<std::string> OpenH264Candidates(const OpenH264SearchInputs& inputs);

class OpenH264Loader {
 public:
  // Opens one candidate; an error is shown in the log as the reason.
  using Opener = std::function<Error(const std::string& path)>;

  // The process binding (OpenH264::Open) and the platform's facts, read
  // when the search runs.
  OpenH264Loader();
  OpenH264Loader(Opener opener, std::optional<OpenH264SearchInputs> inputs);

  // The first call searches and returns "failed to load OpenH264 DLL from
  // any location" when nothing opened; every later call returns no error at
  // once, whatever the first outcome was.
  Error Load();

  // True once a candidate has opened; never cleared.
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }

  // The error the owner kept from the first Load (the search never sets it).
  Error LoadErr() const;
  void SetLoadErr(Error err);

 private:
  Error search();

  Opener opener_;
  std::optional<OpenH264SearchInputs> inputs_;
  std::atomic<bool> loaded_{false};
  mutable std::mutex errMu_;
  Error loadErr_;
  std::once_flag loadOnce_;
};

}  // namespace tavrin::video
