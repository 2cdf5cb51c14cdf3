#include "rtc/sdp/RTCSessionDescription.h"

namespace tavrin::rtc::sdp {

std::string_view SDPTypeName(SDPType type) {
  switch (type) {
    case SDPType::Offer: return "offer";
    case SDPType::PrAnswer: return "pranswer";
    case SDPType::Answer: return "answer";
    case SDPType::Rollback: return "rollback";
  }
  return "offer";
}

std::optional<SDPType> ParseSDPType(std::string_view name) {
  if (name == "offer") return SDPType::Offer;
  if (name == "pranswer") return SDPType::PrAnswer;
  if (name == "answer") return SDPType::Answer;
  if (name == "rollback") return SDPType::Rollback;
  return std::nullopt;
}

}  // namespace tavrin::rtc::sdp
