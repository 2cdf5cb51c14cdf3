// A stack instance: the codec registry, processor registry and engine
// settings every peer connection created from it shares read-only.
//
// The instance owns copies of the three, so a caller can drop or reuse its
// own objects once the instance exists; nothing is shared between instances.
#pragma once

#include <utility>

#include "rtc/api/CodecRegistry.h"
#include "rtc/api/ProcessorRegistry.h"
#include "rtc/api/SettingEngine.h"

namespace tavrin::rtc {

class API {
 public:
  API(CodecRegistry codecs, ProcessorRegistry processors, SettingEngine settings)
      : codecs_(std::move(codecs)), processors_(std::move(processors)), settings_(std::move(settings)) {}
  // Peer connections keep a reference to their instance's registries.
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  const CodecRegistry& Codecs() const { return codecs_; }
  const ProcessorRegistry& Processors() const { return processors_; }
  const SettingEngine& Settings() const { return settings_; }

 private:
  const CodecRegistry codecs_;
  const ProcessorRegistry processors_;
  const SettingEngine settings_;
};

}  // namespace tavrin::rtc
