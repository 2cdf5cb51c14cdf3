// Splitting an H.264 Annex-B byte stream (ITU-T H.264 Annex B) into its NAL
// units.
#pragma once

#include <vector>

#include "rtc/rtp/ByteIO.h"

namespace tavrin::rtc::rtp {

// The NAL units of an access unit, in order, as views into `stream`. Start
// codes may be three (00 00 01) or four (00 00 00 01) bytes long; the zero
// bytes that precede a start code (trailing_zero_8bits, or the first byte of
// a four-byte code) are not part of the NAL unit before it, which never ends
// in 00. Bytes before the first start code count as a NAL unit of their own,
// so a bare NAL unit without any start code comes back whole. Empty units are
// left out.
std::vector<ByteView> SplitAnnexB(ByteView stream);

}  // namespace tavrin::rtc::rtp
