// The W3C RTCSessionDescription: a description type and its SDP text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::rtc::sdp {

enum class SDPType { Offer, PrAnswer, Answer, Rollback };

// "offer", "pranswer", "answer", "rollback".
std::string_view SDPTypeName(SDPType type);
// The exact W3C names only: "Offer" is not a type.
std::optional<SDPType> ParseSDPType(std::string_view name);

struct RTCSessionDescription {
  SDPType Type = SDPType::Offer;
  std::string SDP;

  bool operator==(const RTCSessionDescription&) const = default;
};

}  // namespace tavrin::rtc::sdp
