// A codec as the stack negotiates it: what a codec registry holds, what an
// answer's rtpmap/fmtp/rtcp-fb lines are written from, and what the
// processor stages read the negotiated feedback from (W3C
// RTCRtpCodecParameters with its RTCRtcpFeedback entries).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::rtc::media {

// One a=rtcp-fb entry: Type "nack" with Parameter "pli" is "nack pli".
struct RTCPFeedback {
  std::string Type;       // "nack", "ccm", "transport-cc", "goog-remb", ...
  std::string Parameter;  // "" or e.g. "pli", "fir"

  bool operator==(const RTCPFeedback&) const = default;
};

struct RTPCodecParameters {
  std::string MimeType;  // "video/H264"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;             // the a=fmtp value after the payload type
  std::vector<RTCPFeedback> Feedback;  // a=rtcp-fb entries, in order
  uint8_t PayloadType = 0;

  // "video" or "audio": the part of the MIME type before the slash.
  std::string_view Kind() const {
    const std::string_view mime = MimeType;
    return mime.substr(0, mime.find('/'));
  }

  // The part after the slash ("H264"), the encoding name of a=rtpmap.
  std::string_view EncodingName() const {
    const std::string_view mime = MimeType;
    const size_t slash = mime.find('/');
    return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
  }

  bool HasFeedback(std::string_view type, std::string_view parameter = {}) const {
    for (const auto& fb : Feedback) {
      if (fb.Type == type && fb.Parameter == parameter) return true;
    }
    return false;
  }

  bool operator==(const RTPCodecParameters&) const = default;
};

}  // namespace tavrin::rtc::media
