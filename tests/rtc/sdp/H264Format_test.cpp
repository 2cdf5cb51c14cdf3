#include "rtc/sdp/H264Format.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::sdp {
namespace {

constexpr const char* kOurs = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

TEST(ParseH264Format, NamesTheProfilesOfRFC6184Table5) {
  struct Case {
    const char* fmtp;
    std::optional<H264Profile> profile;  // nullopt: refused
    uint8_t level = 0;
    int mode = 0;
  };
  const Case cases[] = {
      {kOurs, H264Profile::ConstrainedBaseline, 0x1f, 1},
      {"profile-level-id=42E01F;packetization-mode=1", H264Profile::ConstrainedBaseline, 0x1f, 1},
      {"profile-level-id=42c015", H264Profile::ConstrainedBaseline, 0x15, 0},
      {"profile-level-id=4d801f", H264Profile::ConstrainedBaseline, 0x1f, 0},  // Main with constraint_set0
      {"profile-level-id=4d401f", H264Profile::Main, 0x1f, 0},
      {"profile-level-id=42001f;packetization-mode=1", H264Profile::Baseline, 0x1f, 1},
      {"profile-level-id=42800d", H264Profile::Baseline, 0x0d, 0},  // only constraint_set0
      {"profile-level-id=4d001f", H264Profile::Main, 0x1f, 0},
      {"profile-level-id=640c1f", std::nullopt},  // constraint_set4/5: no row of the table
      {"profile-level-id=64001f;packetization-mode=1", H264Profile::High, 0x1f, 1},
      {"profile-level-id=f4001f", H264Profile::High444, 0x1f, 0},
      {"packetization-mode=1", H264Profile::Baseline, 10, 1},  // §8.1 defaults: Baseline level 1
      {"", H264Profile::Baseline, 10, 0},
      {" packetization-mode = 1 ; profile-level-id = 42e01f ", H264Profile::ConstrainedBaseline, 0x1f, 1},
      {"profile-level-id=42e01", std::nullopt},
      {"profile-level-id=42e01g", std::nullopt},
      {"profile-level-id=42e01f;packetization-mode=3", std::nullopt},
      {"profile-level-id=42e01f;packetization-mode=one", std::nullopt},
      {"profile-level-id=42e81f", std::nullopt},  // constraint_set4 on Baseline: no row
  };
  for (const Case& c : cases) {
    const auto got = ParseH264Format(c.fmtp);
    ASSERT_EQ(got.has_value(), c.profile.has_value()) << c.fmtp;
    if (!got) continue;
    EXPECT_EQ(got->Profile, *c.profile) << c.fmtp;
    EXPECT_EQ(got->LevelIDC, c.level) << c.fmtp;
    EXPECT_EQ(got->PacketizationMode, c.mode) << c.fmtp;
  }
}

TEST(H264Compatible, NeedsTheSameModeAndAProfileThatDecodesConstrainedBaseline) {
  const H264Format ours = *ParseH264Format(kOurs);
  struct Case {
    const char* theirs;
    bool want;
  };
  const Case cases[] = {
      {"packetization-mode=1;profile-level-id=42e01f", true},
      {"packetization-mode=1;profile-level-id=42e034", true},  // other level: level asymmetry
      {"packetization-mode=1;profile-level-id=42001f", true},
      {"packetization-mode=1", true},
      {"packetization-mode=0;profile-level-id=42e01f", false},
      {"profile-level-id=42e01f", false},
      {"packetization-mode=2;profile-level-id=42e01f", false},
      {"packetization-mode=1;profile-level-id=4d001f", false},
      {"packetization-mode=1;profile-level-id=64001f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(H264Compatible(ours, *ParseH264Format(c.theirs)), c.want) << c.theirs;
}

}  // namespace
}  // namespace tavrin::rtc::sdp
