// What a codec is to the stack: the W3C RTCRtpCodecCapability fields plus
// the RTCP feedback it is negotiated with (RTCRtcpFeedback).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::rtc::media {

struct RTCPFeedback {
  std::string type;       // "nack", "ccm", "transport-cc", "goog-remb", ...
  std::string parameter;  // "" or e.g. "pli", "fir"
  bool operator==(const RTCPFeedback&) const = default;
};

struct RTPCodecCapability {
  std::string mimeType;  // "video/H264"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<RTCPFeedback> rtcpFeedback;

  // "video" or "audio": the part of the MIME type before the slash.
  std::string_view Kind() const {
    const auto slash = std::string_view(mimeType).find('/');
    return std::string_view(mimeType).substr(0, slash);
  }
  bool HasFeedback(std::string_view type, std::string_view parameter = {}) const {
    for (const auto& fb : rtcpFeedback) {
      if (fb.type == type && fb.parameter == parameter) return true;
    }
    return false;
  }

  bool operator==(const RTPCodecCapability&) const = default;
};

}  // namespace tavrin::rtc::media
