#include "rtc/sdp/H264Format.h"

#include "rtc/sdp/detail/Tokens.h"

namespace tavrin::rtc::sdp {

namespace {

// One row of RFC 6184 Table 5: profile_idc and the profile-iop bit pattern
// (constraint_set0..5 flags and two reserved zero bits, most significant
// first); 'x' bits may be either value.
struct ProfilePattern {
  uint8_t profileIDC;
  const char* iop;
  H264Profile profile;
};

constexpr ProfilePattern kProfiles[] = {
    {0x42, "x1xx0000", H264Profile::ConstrainedBaseline},
    {0x4D, "1xxx0000", H264Profile::ConstrainedBaseline},
    {0x58, "11xx0000", H264Profile::ConstrainedBaseline},
    {0x42, "x0xx0000", H264Profile::Baseline},
    {0x58, "10xx0000", H264Profile::Baseline},
    {0x4D, "0x0x0000", H264Profile::Main},
    {0x58, "00xx0000", H264Profile::Extended},
    {0x64, "00000000", H264Profile::High},
    {0x6E, "00000000", H264Profile::High10},
    {0x7A, "00000000", H264Profile::High422},
    {0xF4, "00000000", H264Profile::High444},
    {0x6E, "00010000", H264Profile::High10Intra},
    {0x7A, "00010000", H264Profile::High422Intra},
    {0xF4, "00010000", H264Profile::High444Intra},
    {0x2C, "00010000", H264Profile::CAVLC444Intra},
};

bool matches(const char* pattern, uint8_t iop) {
  for (int bit = 0; bit < 8; ++bit) {
    const char want = pattern[bit];
    const bool set = (iop >> (7 - bit)) & 1;
    if (want != 'x' && (want == '1') != set) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FmtpParameters FmtpParameters::Parse(std::string_view fmtp) {
  FmtpParameters out;
  size_t pos = 0;
  while (pos <= fmtp.size()) {
    size_t end = fmtp.find(';', pos);
    if (end == std::string_view::npos) end = fmtp.size();
    const std::string_view item = detail::Trim(fmtp.substr(pos, end - pos));
    if (!item.empty()) {
      const size_t eq = item.find('=');
      const std::string_view key = detail::Trim(item.substr(0, eq));
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : detail::Trim(item.substr(eq + 1));
      out.params_.emplace_back(detail::Lower(key), std::string(value));
    }
    pos = end + 1;
  }
  return out;
}

std::optional<std::string_view> FmtpParameters::Get(std::string_view key) const {
  for (const auto& [k, v] : params_) {
    if (detail::EqualNoCase(k, key)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<H264Format> ParseH264Format(std::string_view fmtp) {
  const FmtpParameters params = FmtpParameters::Parse(fmtp);
  H264Format out;
  uint8_t profileIDC = 0x42, iop = 0x00;  // Baseline, level 1 (§8.1 default)
  if (auto id = params.Get("profile-level-id")) {
    if (id->size() != 6) return std::nullopt;
    uint8_t bytes[3];
    for (int i = 0; i < 3; ++i) {
      const int hi = hexDigit((*id)[2 * i]), lo = hexDigit((*id)[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    profileIDC = bytes[0];
    iop = bytes[1];
    out.LevelIDC = bytes[2];
    out.ProfileLevelID = std::string(*id);
  }
  bool found = false;
  for (const auto& p : kProfiles) {
    if (p.profileIDC == profileIDC && matches(p.iop, iop)) {
      out.Profile = p.profile;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  if (auto mode = params.Get("packetization-mode")) {
    if (!detail::ParseUInt(*mode, out.PacketizationMode) || out.PacketizationMode > 2) return std::nullopt;
  }
  if (auto asym = params.Get("level-asymmetry-allowed")) out.LevelAsymmetryAllowed = *asym == "1";
  return out;
}

bool H264Compatible(const H264Format& ours, const H264Format& theirs) {
  if (ours.PacketizationMode != theirs.PacketizationMode) return false;
  if (ours.Profile == theirs.Profile) return true;
  return ours.Profile == H264Profile::ConstrainedBaseline && theirs.Profile == H264Profile::Baseline;
}

}  // namespace tavrin::rtc::sdp
