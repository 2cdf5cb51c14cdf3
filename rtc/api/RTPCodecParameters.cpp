#include "rtc/api/RTPCodecParameters.h"

namespace tavrin::rtc {

std::string_view RTPCodecTypeName(RTPCodecType kind) { return kind == RTPCodecType::Video ? "video" : "audio"; }

std::string_view RTPCodecParameters::EncodingName() const {
  std::string_view mime = MimeType;
  const size_t slash = mime.find('/');
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}

}  // namespace tavrin::rtc
