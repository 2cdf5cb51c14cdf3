// Parses SDP text (RFC 8866) into a SessionDescription.
//
// The parser is syntactic: it refuses text that is not SDP and values that
// do not parse, and leaves the rules of offer/answer to
// ValidateRemoteDescription (RemoteDescription.h). It runs in time linear in
// the input, refuses inputs above fixed limits, and never throws.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/Result.h"
#include "rtc/sdp/SessionDescription.h"

namespace tavrin::rtc::sdp {

// Far above what any browser writes (a few kilobytes per media section);
// they only stop a hostile peer from making us allocate without bound.
inline constexpr size_t kMaxSDPBytes = 1 << 20;
inline constexpr size_t kMaxSDPLines = 20000;
inline constexpr size_t kMaxMediaSections = 256;
// "a=rtcp-fb:*" is copied to every format of its section, so a small text
// can ask for many entries; their bytes (entry plus strings) are bounded
// for the whole description. A browser's offer takes a few tens of KiB.
inline constexpr size_t kMaxFeedbackBytes = 1 << 20;

Result<SessionDescription> ParseSDP(std::string_view text);

}  // namespace tavrin::rtc::sdp
