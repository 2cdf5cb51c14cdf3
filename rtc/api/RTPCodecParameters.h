// Codec kinds, the codec record as the session layer names it, and the
// well-known feedback entries and header-extension URIs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/media/RTPCodecParameters.h"

namespace tavrin::rtc {

enum class RTPCodecType { Video, Audio };

// "video" or "audio", the SDP media kind of m= lines.
std::string_view RTPCodecTypeName(RTPCodecType kind);

// The codec record lives with the media stages that read it; the session
// layer names it from here.
using media::RTCPFeedback;
using media::RTPCodecParameters;

// Well-known feedback entries and header-extension URIs.
inline constexpr std::string_view kFeedbackNACK = "nack";
inline constexpr std::string_view kFeedbackPLI = "pli";
inline constexpr std::string_view kFeedbackTransportCC = "transport-cc";

inline constexpr std::string_view kExtensionSDESMID = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kExtensionSDESRTPStreamID = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kExtensionSDESRepairedRTPStreamID =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kExtensionTransportWideCC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kExtensionPlayoutDelay =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

}  // namespace tavrin::rtc
