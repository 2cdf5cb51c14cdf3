// The process's binding to the OpenH264 shared library, which is loaded at
// run time rather than linked. At most one library file is ever bound in a
// process; once bound it stays loaded until the process ends, because
// encoders (and creation tasks that outlived their caller) may still be
// running inside it.
//
// Thread-safe: Open may be called from any thread; Entries() is readable
// from any thread once Loaded() has returned true.
#pragma once

#include <wels/codec_api.h>

#include <memory>
#include <string>

#include "common/Error.h"
#include "common/Result.h"
#include "platform/DynamicLibrary.h"

namespace tavrin::video {

// The five entry points looked up when a file opens. Only the two encoder
// ones are called; the decoder and version ones are resolved so that a file
// lacking them is rejected as not being a usable OpenH264 build.
struct OpenH264Entries {
  decltype(&::WelsCreateSVCEncoder) createSVCEncoder = nullptr;
  decltype(&::WelsDestroySVCEncoder) destroySVCEncoder = nullptr;
  decltype(&::WelsCreateDecoder) createDecoder = nullptr;
  decltype(&::WelsDestroyDecoder) destroyDecoder = nullptr;
  decltype(&::WelsGetCodecVersionEx) getCodecVersionEx = nullptr;
};

class OpenH264 {
 public:
  // One library file with all five entry points resolved.
  struct Binding {
    std::unique_ptr<platform::DynamicLibrary> library;
    OpenH264Entries entries;
  };

  // Opens one candidate file. When a library is already bound in this
  // process it succeeds at once and opens nothing, whatever the path. The
  // error is the system loader's text (dlerror()), for a file that does
  // not open as well as for one that lacks an entry point; such a file is
  // released again before returning.
  static Error Open(const std::string& path);

  static bool Loaded();
  // The bound library's entry points, or null while none is bound.
  static const OpenH264Entries* Entries();

  // Opening and resolving without touching the process-wide state; Open
  // keeps the result of the first success. The library is released when
  // the returned binding is dropped.
  static Result<Binding> Bind(const std::string& path);
};

}  // namespace tavrin::video
