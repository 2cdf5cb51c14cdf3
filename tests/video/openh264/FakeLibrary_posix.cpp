#include <dlfcn.h>

#include "DetachedTasksDrained.h"
#include "FakeLibrary.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace tavrin::video::testing {

std::string ExecutableDirectory() {
  const Result<std::string> exe = platform::ExecutablePath();
  return platform::DirectoryOf(exe.ok() ? exe.value() : std::string());
}
std::string FakeLibraryPath() { return ExecutableDirectory() + "/" + platform::OpenH264FileName(); }
std::string IncompleteLibraryDirectory() { return ExecutableDirectory() + "/incomplete"; }
std::string IncompleteLibraryPath() { return IncompleteLibraryDirectory() + "/" + platform::OpenH264FileName(); }
std::string MissingLibraryPath() { return "/nonexistent-tavrin/" + platform::OpenH264FileName(); }

bool IsMapped(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// dlopen of a loaded path returns the same instance.
FakeOpenH264Control* LoadedFake() {
  void* handle = ::dlopen(FakeLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto get = reinterpret_cast<FakeOpenH264Control* (*)()>(::dlsym(handle, "FakeOpenH264GetControl"));
  ::dlclose(handle);  // the binding's own reference keeps it loaded
  return get != nullptr ? get() : nullptr;
}

}  // namespace tavrin::video::testing
