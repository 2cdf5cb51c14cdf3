// Writes the local candidates gathered so far into a local description, as
// the W3C localDescription reports it during trickle ICE.
#pragma once

#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/sdp/SessionDescription.h"

namespace tavrin::rtc::sdp {

// Puts candidates ("candidate:..." attribute values, an "a=" prefix is
// accepted) into the transport section (the first section of the BUNDLE
// group; the other bundled sections share its transport and carry none),
// with a=end-of-candidates when gathering is complete. The section's c=
// address and m= port become those of the default candidate (RFC 8839
// §4.2.1.2: relayed before server-reflexive before host, IPv4 first, then
// the highest priority); without one they stay 0.0.0.0 and 9. A candidate
// text that does not parse is an error. A description with no transport
// section is returned unchanged.
Result<SessionDescription> WithLocalCandidates(const SessionDescription& local,
                                               const std::vector<std::string>& candidates, bool gatheringComplete);

}  // namespace tavrin::rtc::sdp
