// Picks the codec of an answer's media section: the first registered codec
// that one of the offered formats can receive, with the payload type the
// offer gave that format. The offerer decides what its payload types mean
// (a browser may use 96 for VP8 and offer H.264 on 102..127), so answering
// with our registered payload type would name a codec the viewer does not
// decode with.
#pragma once

#include <optional>
#include <vector>

#include "rtc/api/RTPCodecParameters.h"
#include "rtc/sdp/SessionDescription.h"

namespace tavrin::rtc::sdp {

// H.264 formats are matched on packetization mode and profile (H264Format.h),
// preferring, in order: the same profile-level-id, the same profile, a
// compatible profile; the earliest offered wins a tie. Other codecs match on
// encoding name, clock rate and channel count.
std::optional<RTPCodecParameters> MatchCodec(const std::vector<RTPCodecParameters>& registered,
                                             const MediaDescription& offered);

}  // namespace tavrin::rtc::sdp
