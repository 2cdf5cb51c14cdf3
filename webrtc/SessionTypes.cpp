#include "webrtc/SessionTypes.h"

#include "common/Str.h"
#include "ipc/JSONRecord.h"
#include "ipc/detail/Json.h"

namespace tavrin::webrtc {

VideoConstraints getVideoConstraints(std::string_view quality) {
  if (quality == "low") return {1280, 720, 10, 800'000};
  if (quality == "high") return {1920, 1080, 30, 3'000'000};
  return {1920, 1080, 15, 1'500'000};
}

Result<InputEvent> DecodeInputEvent(std::string_view message) {
  InputEvent e;
  Error err = ipc::DecodeJSONRecord(message, "InputEvent",
                                    {{"type", &e.Type},
                                     {"event", &e.Event},
                                     {"x", &e.X},
                                     {"y", &e.Y},
                                     {"button", &e.Button},
                                     {"key", &e.Key},
                                     {"modifiers", &e.Modifiers},
                                     {"deltaY", &e.DeltaY}});
  if (err) return err;
  return e;
}

std::string EncodeCandidateInit(const rtc::ice::ICECandidateInit& init) {
  std::string out = "{\"candidate\":";
  ipc::detail::AppendJSONString(out, init.candidate);
  out += ",\"sdpMid\":";
  if (init.sdpMid) {
    ipc::detail::AppendJSONString(out, *init.sdpMid);
  } else {
    out += "null";
  }
  out += ",\"sdpMLineIndex\":";
  out += init.sdpMLineIndex ? std::to_string(*init.sdpMLineIndex) : "null";
  // The viewer takes the fragment from the answer; this program never sends it.
  out += ",\"usernameFragment\":null}";
  return out;
}

Result<rtc::ice::ICECandidateInit> DecodeCandidateInit(std::string_view json) {
  rtc::ice::ICECandidateInit init;
  Error err = ipc::DecodeJSONRecord(json, "ICECandidateInit",
                                    {{"candidate", &init.candidate},
                                     {"sdpMid", &init.sdpMid},
                                     {"sdpMLineIndex", &init.sdpMLineIndex},
                                     {"usernameFragment", &init.usernameFragment}});
  if (err) return err;
  return init;
}

}  // namespace tavrin::webrtc
