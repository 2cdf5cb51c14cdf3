// The default processor set, and the codec-registry entries that go with it.
#pragma once

#include "common/Error.h"
#include "rtc/api/CodecRegistry.h"
#include "rtc/api/ProcessorRegistry.h"

namespace tavrin::rtc {

inline constexpr uint32_t kNACKResponderHistory = 1024;
inline constexpr uint32_t kNACKGeneratorRecord = 512;
inline constexpr Nanoseconds kNACKGeneratorInterval = std::chrono::milliseconds(100);
inline constexpr Nanoseconds kReportInterval = std::chrono::seconds(1);
inline constexpr Nanoseconds kTWCCFeedbackInterval = std::chrono::milliseconds(100);

// Appends "nack", "nack pli" and "transport-cc" to every video codec already
// in codecs (so codecs registered afterwards advertise no feedback), registers
// the header extensions the stack relies on (video: sdes mid, rtp-stream-id,
// repaired-rtp-stream-id, transport-wide cc, playout delay; audio:
// transport-wide cc), then appends the NACK responder, NACK generator,
// receiver reports, sender reports, statistics and transport-wide feedback to
// processors, in that order.
Error RegisterDefaultProcessors(ProcessorRegistry& processors, CodecRegistry& codecs);

}  // namespace tavrin::rtc
