// The viewer's offer, as a session handles it: parse, validate, answer with
// H.264 registered by the session's own stack set-up (with the default
// feedback and extensions). Our answer must itself be valid SDP.
#include "fuzz/FuzzInput.h"
#include "rtc/sdp/Answer.h"
#include "rtc/sdp/RemoteDescription.h"
#include "rtc/sdp/SDPParser.h"
#include "rtc/sdp/SDPWriter.h"
#include "webrtc/StackBuild.h"

namespace {

using namespace tavrin::rtc;

const CodecRegistry& sessionCodecs() {
  static const CodecRegistry codecs = [] {
    CodecRegistry c = tavrin::webrtc::RegisterH264Codec().value();
    tavrin::fuzz::Require(tavrin::webrtc::RegisterProcessors(tavrin::webrtc::StackBuild::Session, c).ok());
    return c;
  }();
  return codecs;
}

sdp::AnswerOptions answerOptions() {
  sdp::AnswerOptions o;
  o.ICE = {"Tv9q", "k3Jd8sLq0wPz2XcV5bNm7RtY"};
  o.LocalFingerprint = {"sha-256", std::vector<uint8_t>(32, 0xAB)};
  o.Track = sdp::LocalTrack{"video", "screen", 2882400001u, "fuzz-cname"};
  o.SessionID = "5307215339148371742";
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::Result<sdp::SessionDescription> offer = sdp::ParseSDP(tavrin::fuzz::AsText(data, size));
  if (!offer || sdp::ValidateRemoteDescription(*offer)) return 0;
  static const sdp::AnswerOptions options = answerOptions();
  tavrin::Result<sdp::Answer> answer = sdp::CreateAnswer(*offer, sessionCodecs(), options);
  if (!answer) return 0;
  tavrin::fuzz::Require(sdp::ParseSDP(sdp::WriteSDP(answer->Description)).ok());
  return 0;
}
