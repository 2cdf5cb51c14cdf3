#include "rtc/sdp/SessionDescription.h"

namespace tavrin::rtc::sdp {

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "inactive";
}

std::optional<Direction> ParseDirection(std::string_view name) {
  if (name == "sendrecv") return Direction::SendRecv;
  if (name == "sendonly") return Direction::SendOnly;
  if (name == "recvonly") return Direction::RecvOnly;
  if (name == "inactive") return Direction::Inactive;
  return std::nullopt;
}

Direction Reverse(Direction d) {
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

std::string_view SetupRoleName(SetupRole r) {
  switch (r) {
    case SetupRole::ActPass: return "actpass";
    case SetupRole::Active: return "active";
    case SetupRole::Passive: return "passive";
    case SetupRole::HoldConn: return "holdconn";
  }
  return "actpass";
}

std::optional<SetupRole> ParseSetupRole(std::string_view name) {
  if (name == "actpass") return SetupRole::ActPass;
  if (name == "active") return SetupRole::Active;
  if (name == "passive") return SetupRole::Passive;
  if (name == "holdconn") return SetupRole::HoldConn;
  return std::nullopt;
}

bool MediaDescription::IsRTP() const { return Protocol.find("RTP/") != std::string::npos; }

const MediaFormat* MediaDescription::FindFormat(uint8_t payloadType) const {
  for (const auto& f : RTPFormats) {
    if (f.PayloadType == payloadType) return &f;
  }
  return nullptr;
}

const Group* SessionDescription::BundleGroup() const {
  for (const auto& g : Groups) {
    if (g.Semantics == "BUNDLE") return &g;
  }
  return nullptr;
}

std::optional<size_t> SessionDescription::FindMID(std::string_view mid) const {
  for (size_t i = 0; i < Media.size(); ++i) {
    if (Media[i].MID == mid) return i;
  }
  return std::nullopt;
}

const ICECredentials& SessionDescription::EffectiveICE(size_t index) const {
  const ICECredentials& own = Media[index].ICE;
  return own.Ufrag.empty() && own.Pwd.empty() ? ICE : own;
}

const std::vector<Fingerprint>& SessionDescription::EffectiveFingerprints(size_t index) const {
  const auto& own = Media[index].Fingerprints;
  return own.empty() ? Fingerprints : own;
}

std::optional<SetupRole> SessionDescription::EffectiveSetup(size_t index) const {
  return Media[index].Setup ? Media[index].Setup : Setup;
}

Direction SessionDescription::EffectiveDirection(size_t index) const {
  if (Media[index].Dir) return *Media[index].Dir;
  return Dir.value_or(Direction::SendRecv);
}

std::optional<size_t> SessionDescription::TransportIndex() const {
  if (const Group* bundle = BundleGroup()) {
    for (const auto& mid : bundle->MIDs) {
      const auto index = FindMID(mid);
      if (index && !Media[*index].Rejected()) return index;
    }
  }
  for (size_t i = 0; i < Media.size(); ++i) {
    if (!Media[i].Rejected()) return i;
  }
  return std::nullopt;
}

}  // namespace tavrin::rtc::sdp
