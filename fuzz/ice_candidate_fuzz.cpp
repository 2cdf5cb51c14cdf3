// A candidate as the viewer trickles it: the JSON text of a candidate record
// (as a session decodes it), then its candidate attribute text. What parses
// must be written back in a form that parses to the same candidate.
#include "fuzz/FuzzInput.h"
#include "rtc/ice/Candidate.h"
#include "rtc/ice/ICECandidateInit.h"
#include "webrtc/SessionTypes.h"

namespace {

using namespace tavrin::rtc::ice;

void candidateText(const std::string& text) {
  if (tavrin::Result<Candidate> c = Candidate::Parse(text)) {
    (void)c->SocketAddress();
    tavrin::Result<Candidate> again = Candidate::Parse(c->ToString());
    tavrin::fuzz::Require(again.ok() && again->ToString() == c->ToString());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tavrin::fuzz::AsText(data, size);
  if (tavrin::Result<ICECandidateInit> init = tavrin::webrtc::DecodeCandidateInit(input)) {
    (void)FromCandidateInit(*init);
    candidateText(init->candidate);
    const std::string encoded = tavrin::webrtc::EncodeCandidateInit(*init);
    tavrin::Result<ICECandidateInit> again = tavrin::webrtc::DecodeCandidateInit(encoded);
    tavrin::fuzz::Require(again.ok() && again->candidate == init->candidate);
  }
  candidateText(std::string(input));
  return 0;
}
