#include "video/OpenH264.h"

#include <atomic>
#include <mutex>

namespace tavrin::video {

namespace {

std::mutex gOpenMu;
// Published once, after every entry is set, and never withdrawn.
std::atomic<const OpenH264Entries*> gEntries{nullptr};

template <class Fn>
Error resolve(const platform::DynamicLibrary& library, const char* name, Fn& out) {
  Result<void*> address = library.Symbol(name);
  if (!address.ok()) return address.error();
  out = reinterpret_cast<Fn>(address.value());
  return Error();
}

}  // namespace

Result<OpenH264::Binding> OpenH264::Bind(const std::string& path) {
  Result<std::unique_ptr<platform::DynamicLibrary>> opened = platform::DynamicLibrary::Open(path);
  if (!opened.ok()) return opened.error();
  Binding binding{std::move(opened).value(), {}};
  const platform::DynamicLibrary& lib = *binding.library;
  OpenH264Entries& e = binding.entries;
  for (Error err : {resolve(lib, "WelsCreateDecoder", e.createDecoder),
                    resolve(lib, "WelsDestroyDecoder", e.destroyDecoder),
                    resolve(lib, "WelsGetCodecVersionEx", e.getCodecVersionEx),
                    resolve(lib, "WelsCreateSVCEncoder", e.createSVCEncoder),
                    resolve(lib, "WelsDestroySVCEncoder", e.destroySVCEncoder)}) {
    // The binding goes out of scope here and closes the file.
    if (err) return err;
  }
  return binding;
}

Error OpenH264::Open(const std::string& path) {
  std::lock_guard lock(gOpenMu);
  if (gEntries.load(std::memory_order_acquire) != nullptr) return Error();
  Result<Binding> bound = Bind(path);
  if (!bound.ok()) return bound.error();
  // Deliberately never freed: the library stays mapped for the process.
  auto* kept = new Binding(std::move(bound).value());
  gEntries.store(&kept->entries, std::memory_order_release);
  return Error();
}

bool OpenH264::Loaded() { return gEntries.load(std::memory_order_acquire) != nullptr; }

const OpenH264Entries* OpenH264::Entries() { return gEntries.load(std::memory_order_acquire); }

}  // namespace tavrin::video
