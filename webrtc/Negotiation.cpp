// The offer/answer exchange of a session: the viewer always offers.
#include <regex>
#include <thread>

#include "common/DetachedTask.h"
#include "common/Log.h"
#include "common/LogText.h"
#include "common/Mailbox.h"
#include "common/Str.h"
#include "platform/Paths.h"
#include "platform/PrivateFile.h"
#include "webrtc/Session.h"

namespace tavrin::webrtc {

namespace {

// A host name ending in ".local" and then white space (space, tab, line
// feed, form feed, carriage return), case-sensitive.
const std::regex& mdnsPattern() {
  static const std::regex pattern(R"(\.local[ \t\n\f\r])");
  return pattern;
}

constexpr size_t kLoggedCandidateBytes = 80;

}  // namespace

std::string filterMDNSCandidates(const std::string& sdp) {
  std::string filtered;
  filtered.reserve(sdp.size());
  int removedCount = 0;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t end = sdp.find("\r\n", start);
    const std::string_view line =
        std::string_view(sdp).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool mdns = line.starts_with("a=candidate:") && std::regex_search(line.begin(), line.end(), mdnsPattern());
    if (mdns) {
      Log(Cat("[WebRTC] Filtering mDNS candidate: ", EscapeLogText(line, kLoggedCandidateBytes)));
      ++removedCount;
    } else {
      if (!first) filtered += "\r\n";
      filtered += line;
      first = false;
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (removedCount > 0) Log(Cat("[WebRTC] Filtered ", removedCount, " mDNS candidates from SDP"));
  return filtered;
}

Error Session::SetRemoteDescription(const std::string& sdpType, const std::string& sdp) {
  Log(Cat("[WebRTC] SetRemoteDescription called, type=", EscapeLogText(sdpType), ", sdp length=", sdp.size()));
  const std::string sdpFile = options_.sdpFile.empty() ? platform::OfferCopyPath() : options_.sdpFile;
  if (Error err = platform::WritePrivateFile(sdpFile, sdp)) {
    Log(Cat("[WebRTC] Failed to write SDP to file: ", err));
  } else {
    Log(Cat("[WebRTC] SDP written to ", sdpFile));
  }
  std::string filtered = filterMDNSCandidates(sdp);
  Log(Cat("[WebRTC] After filtering, sdp length=", filtered.size()));

  // Any text but "offer" is taken as an answer, which a fresh session refuses.
  const rtc::sdp::SDPType type = sdpType == "offer" ? rtc::sdp::SDPType::Offer : rtc::sdp::SDPType::Answer;
  Log(Cat("[WebRTC] SetRemoteDescription: sdpTypeEnum=", rtc::sdp::SDPTypeName(type)));
  Log("[WebRTC] SetRemoteDescription: Calling PeerConnection.SetRemoteDescription...");

  // The stack's call runs on a task of its own so that the wait can end
  // after the limit; a late outcome lands in the mailbox and is dropped.
  auto done = Mailbox<Error>::Make();
  const SteadyTime deadline = SteadyClock::now() + options_.offerLimit;
  if (Error err = StartDetachedTask(
          [self = shared_from_this(), done, desc = rtc::sdp::RTCSessionDescription{type, std::move(filtered)}] {
            done->Put(self->pc_->SetRemoteDescription(desc));
          })) {
    return Error::Wrap("failed to set remote description: ", err);
  }
  std::optional<Error> outcome = done->TakeUntil(deadline);
  if (!outcome) {
    Log("[WebRTC] SetRemoteDescription: TIMEOUT after 15 seconds!");
    return Error::New("SetRemoteDescription timeout after 15 seconds", ErrorKind::Timeout);
  }
  Log(Cat("[WebRTC] SetRemoteDescription: returned, err=", *outcome));
  if (*outcome) return Error::Wrap("failed to set remote description: ", *outcome);
  Log("[WebRTC] SetRemoteDescription: Success");
  return Error();
}

Result<std::string> Session::CreateAnswer() {
  Result<rtc::sdp::RTCSessionDescription> answer = pc_->CreateAnswer();
  if (!answer) return Error::Wrap("failed to create answer: ", answer.error());
  if (Error err = pc_->SetLocalDescription(answer.value())) {
    return Error::Wrap("failed to set local description: ", err);
  }
  // Candidates found meanwhile have already gone out one by one; the
  // answer carries them too.
  if (!pc_->GatheringComplete().WaitUntil(SteadyClock::now() + options_.gatheringLimit)) {
    Log("ICE gathering timed out, continuing with available candidates");
  }
  armConnectDeadline();
  // The screen's first capture is made ready while the viewer connects.
  ensureCaptureLoop(true);
  std::optional<rtc::sdp::RTCSessionDescription> local = pc_->LocalDescription();
  return local ? local->SDP : answer.value().SDP;
}

Error Session::AddICECandidate(const std::string& candidateJSON) {
  Result<rtc::ice::ICECandidateInit> init = DecodeCandidateInit(candidateJSON);
  if (!init) return Error::Wrap("failed to unmarshal ICE candidate: ", init.error());
  if (Error err = pc_->AddICECandidate(init.value())) return Error::Wrap("failed to add ICE candidate: ", err);
  return Error();
}

}  // namespace tavrin::webrtc
