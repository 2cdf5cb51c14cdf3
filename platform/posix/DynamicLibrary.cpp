#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace tavrin::platform {

namespace {

// dlerror() is per thread and reset by every read, so it is read right after
// the failing call; a missing text still gives a usable message.
std::string lastLoaderError(const std::string& fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

class PosixLibrary final : public DynamicLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { ::dlclose(handle_); }
  PosixLibrary(const PosixLibrary&) = delete;
  PosixLibrary& operator=(const PosixLibrary&) = delete;

  Result<void*> Symbol(const std::string& name) const override {
    ::dlerror();
    void* address = ::dlsym(handle_, name.c_str());
    if (address == nullptr) return Error::New(lastLoaderError("undefined symbol: " + name));
    return address;
  }

 private:
  void* handle_;
};

}  // namespace

Result<std::unique_ptr<DynamicLibrary>> DynamicLibrary::Open(const std::string& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error::New(lastLoaderError(path + ": cannot open shared object file"));
  return std::unique_ptr<DynamicLibrary>(std::make_unique<PosixLibrary>(handle));
}

}  // namespace tavrin::platform
