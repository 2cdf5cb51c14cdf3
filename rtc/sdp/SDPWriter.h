// Writes a SessionDescription as SDP text, every line ending in CRLF.
//
// The layout follows what browsers write (transport attributes, mid,
// extensions, direction, msid, rtcp-mux, formats, SSRCs, SCTP, candidates),
// so a viewer's parser meets nothing unusual. Parsing the result gives the
// same model back.
#pragma once

#include <string>

#include "rtc/sdp/SessionDescription.h"

namespace tavrin::rtc::sdp {

std::string WriteSDP(const SessionDescription& desc);

}  // namespace tavrin::rtc::sdp
