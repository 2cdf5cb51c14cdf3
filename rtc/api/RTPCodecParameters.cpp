#include "rtc/api/RTPCodecParameters.h"

namespace tavrin::rtc {

std::string_view RTPCodecTypeName(RTPCodecType kind) { return kind == RTPCodecType::Video ? "video" : "audio"; }

}  // namespace tavrin::rtc
