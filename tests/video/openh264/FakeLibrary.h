// Where the fake OpenH264 builds sit relative to the test executable, and
// access to the loaded fake's script.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "FakeOpenH264.h"

namespace tavrin::video::testing {

inline std::string ExecutableDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// The whole fake, copied next to the executable under the real file name.
inline std::string FakeLibraryPath() { return ExecutableDirectory() + "/libopenh264.so.7"; }
// The fake without WelsGetCodecVersionEx, under the real file name too.
inline std::string IncompleteLibraryDirectory() { return ExecutableDirectory() + "/incomplete"; }
inline std::string IncompleteLibraryPath() { return IncompleteLibraryDirectory() + "/libopenh264.so.7"; }

// The script of the fake as loaded in this process (dlopen of a loaded
// path returns the same instance), or null when it cannot be reached.
inline FakeOpenH264Control* LoadedFake() {
  void* handle = ::dlopen(FakeLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto get = reinterpret_cast<FakeOpenH264Control* (*)()>(::dlsym(handle, "FakeOpenH264GetControl"));
  ::dlclose(handle);  // the binding's own reference keeps it loaded
  return get != nullptr ? get() : nullptr;
}

}  // namespace tavrin::video::testing
