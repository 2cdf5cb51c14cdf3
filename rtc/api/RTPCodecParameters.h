// A codec as the stack negotiates it: what a codec registry holds and what an
// answer's rtpmap/fmtp/rtcp-fb lines are written from (W3C RTCRtpCodecParameters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::rtc {

enum class RTPCodecType { Video, Audio };

// "video" or "audio", the SDP media kind of m= lines.
std::string_view RTPCodecTypeName(RTPCodecType kind);

// One a=rtcp-fb entry: Type "nack" with Parameter "pli" is "nack pli".
struct RTCPFeedback {
  std::string Type;
  std::string Parameter;

  bool operator==(const RTCPFeedback&) const = default;
};

struct RTPCodecParameters {
  std::string MimeType;  // "video/H264"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;             // the a=fmtp value after the payload type
  std::vector<RTCPFeedback> Feedback;  // a=rtcp-fb entries, in order
  uint8_t PayloadType = 0;

  // The part after the slash ("H264"), the encoding name of a=rtpmap.
  std::string_view EncodingName() const;

  bool operator==(const RTPCodecParameters&) const = default;
};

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

}  // namespace tavrin::rtc
