// RTCIceCandidateInit: the form a candidate travels in over signalling
// ({"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}). The JSON
// text is written and read elsewhere; this is the record and its mapping
// to Candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Result.h"
#include "rtc/ice/Candidate.h"

namespace tavrin::rtc::ice {

struct ICECandidateInit {
  std::string candidate;  // "candidate:..."; empty marks the end of candidates
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  bool operator==(const ICECandidateInit&) const = default;
};

ICECandidateInit ToCandidateInit(const Candidate& candidate, std::optional<std::string> sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex,
                                 std::optional<std::string> usernameFragment);

// nullopt for the end-of-candidates marker (an empty "candidate"). An init
// with neither sdpMid nor sdpMLineIndex is refused, as the W3C
// addIceCandidate does: it cannot be tied to a media section.
Result<std::optional<Candidate>> FromCandidateInit(const ICECandidateInit& init);

}  // namespace tavrin::rtc::ice
