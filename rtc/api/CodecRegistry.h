// The codecs and RTP header extensions a stack instance may negotiate.
//
// Nothing is registered by default: what the answer offers the viewer is
// exactly what the caller registered, in registration order. A registry is
// a plain value built on one thread before the stack instance takes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"
#include "rtc/api/RTPCodecParameters.h"

namespace tavrin::rtc {

class CodecRegistry {
 public:
  // Fails on an empty MIME type, a MIME type of the other kind, a zero clock
  // rate, a payload type outside 0..127, or a payload type already taken by
  // any registered codec (payload types share one space on a bundled transport).
  Error RegisterCodec(RTPCodecParameters codec, RTPCodecType kind);
  // Registering a URI twice for the same kind keeps the first entry.
  Error RegisterHeaderExtension(std::string_view uri, RTPCodecType kind);

  // Appends one feedback entry to every codec of the kind registered so far;
  // codecs registered later do not get it.
  void AddFeedbackToCodecs(RTPCodecType kind, const RTCPFeedback& feedback);

  const std::vector<RTPCodecParameters>& Codecs(RTPCodecType kind) const;
  const std::vector<std::string>& HeaderExtensions(RTPCodecType kind) const;

 private:
  std::vector<RTPCodecParameters>& codecs(RTPCodecType kind);
  std::vector<std::string>& extensions(RTPCodecType kind);

  std::vector<RTPCodecParameters> videoCodecs_;
  std::vector<RTPCodecParameters> audioCodecs_;
  std::vector<std::string> videoExtensions_;
  std::vector<std::string> audioExtensions_;
};

}  // namespace tavrin::rtc
