#include "rtc/ice/ICECandidateInit.h"

namespace tavrin::rtc::ice {

ICECandidateInit ToCandidateInit(const Candidate& candidate, std::optional<std::string> sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex,
                                 std::optional<std::string> usernameFragment) {
  return ICECandidateInit{candidate.ToString(), std::move(sdpMid), sdpMLineIndex, std::move(usernameFragment)};
}

Result<std::optional<Candidate>> FromCandidateInit(const ICECandidateInit& init) {
  if (init.candidate.empty()) return std::optional<Candidate>();
  if (!init.sdpMid && !init.sdpMLineIndex) return Error::New("ICE candidate has neither sdpMid nor sdpMLineIndex");
  auto c = Candidate::Parse(init.candidate);
  if (!c.ok()) return c.error();
  return std::optional<Candidate>(std::move(c.value()));
}

}  // namespace tavrin::rtc::ice
