// The H.264 payload format parameters of RFC 6184 §8.1 that decide whether
// our stream can be sent to a viewer: packetization-mode and the profile
// named by profile-level-id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::rtc::sdp {

// "key=value;key=value" of an a=fmtp line; keys compared without case.
class FmtpParameters {
 public:
  static FmtpParameters Parse(std::string_view fmtp);
  std::optional<std::string_view> Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;  // keys in lower case
};

// The profiles of RFC 6184 Table 5.
enum class H264Profile {
  ConstrainedBaseline,
  Baseline,
  Main,
  Extended,
  High,
  High10,
  High422,
  High444,
  High10Intra,
  High422Intra,
  High444Intra,
  CAVLC444Intra,
};

struct H264Format {
  H264Profile Profile = H264Profile::Baseline;
  uint8_t LevelIDC = 10;
  int PacketizationMode = 0;
  bool LevelAsymmetryAllowed = false;
  std::string ProfileLevelID;  // the six hex digits as written, "" when absent
};

// nullopt when profile-level-id is malformed or names no profile of Table 5,
// or packetization-mode is not 0, 1 or 2. Absent parameters take the
// defaults of RFC 6184 §8.1: Baseline at level 1, packetization mode 0.
std::optional<H264Format> ParseH264Format(std::string_view fmtp);

// Whether a stream encoded for ours can be sent to a receiver that offered
// theirs: the same packetization mode, and theirs decodes our profile
// (the same profile, or Baseline, whose decoders take Constrained Baseline
// streams, a subset of it). Levels are left to level-asymmetry-allowed.
bool H264Compatible(const H264Format& ours, const H264Format& theirs);

}  // namespace tavrin::rtc::sdp
