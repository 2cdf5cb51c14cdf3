#include "video/OpenH264.h"

#include <atomic>
#include <cstddef>
#include <mutex>

namespace tavrin::video {

// The records handed across the library boundary, laid out as in the
// release the helper names (openh264-2.4.1-win64.dll) and in 2.3.1, whose
// headers Debian builds with. Release 2.5 appended PSNR fields to the
// source picture and to each layer record, which moves every field of the
// frame record after its first layer: a binary built against such headers
// would misread a 2.4.1 library, and the other way round.
static_assert(sizeof(SEncParamBase) == 24);
static_assert(sizeof(void*) != 8 || sizeof(SSourcePicture) == 72);
static_assert(sizeof(void*) != 8 || sizeof(SLayerBSInfo) == 40);
static_assert(sizeof(void*) != 8 || offsetof(SFrameBSInfo, eFrameType) == 8 + 40 * MAX_LAYER_NUM_OF_FRAME);
// The options the encoder sets while it runs, and what the bit rate takes.
static_assert(ENCODER_OPTION_SVC_ENCODE_PARAM_BASE == 2 && ENCODER_OPTION_FRAME_RATE == 4 &&
              ENCODER_OPTION_BITRATE == 5);
static_assert(sizeof(SBitrateInfo) == 8);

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
