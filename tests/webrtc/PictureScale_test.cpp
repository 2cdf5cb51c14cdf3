// When the picture is halved: below 500 kbit/s of path-limited rate for a
// 1080p encoder that sends 60 % of it, whole again from 900 kbit/s, once
// the path stops limiting or the screen has gone still (under 10 % of it
// sent, 3 pictures a second or fewer), each size held for 3 s; the rates
// follow the picture's area.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "webrtc/PictureScale.h"

namespace tavrin::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(PictureScale, HalvesOnAThinPathAndComesBackWhenItFrees) {
  struct Step {
    Nanoseconds at;
    std::optional<int64_t> rate;  // path-limited rate, nothing when the path does not limit
    bool halved;
    int used = 80;       // percent of the rate the encoder sends
    int pictures = 15;   // a second, handed to the encoder
  };
  struct Case {
    const char* name;
    int32_t width, height;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the path never limits", 1920, 1088, {{0s, std::nullopt, false}, {10s, std::nullopt, false}}},
      {"limited, but enough for the whole picture", 1920, 1088, {{0s, 600'000, false}, {5s, 500'000, false}}},
      {"a thin path halves at once; the whole picture needs 900 kbit/s and 3 s",
       1920,
       1088,
       {{0s, 1'500'000, false},
        {1s, 450'000, true},
        {2s, 1'200'000, true},       // held: within 3 s of the change
        {4500ms, 800'000, true},     // between the two marks: stays
        {5s, 950'000, false},
        {6s, 300'000, false},        // held again
        {8s, 300'000, true}}},
      {"the path stops limiting: whole again", 1920, 1088, {{0s, 200'000, true}, {3s, std::nullopt, false}}},
      {"720p: the marks scale with the area (220 and 397 kbit/s)",
       1280,
       720,
       {{0s, 300'000, false}, {1s, 200'000, true}, {5s, 350'000, true}, {6s, 400'000, false}}},
      {"too small to halve", 640, 352, {{0s, 150'000, false}}},
      // A still or quiet screen does not fill even a thin rate: halving it
      // would blur its text for nothing.
      {"a screen that sends half its rate stays whole", 1920, 1088, {{0s, 200'000, false, 50}}},
      {"halved: a moving screen that sends a fifth of the rate stays halved, a still one is whole again",
       1920,
       1088,
       {{0s, 300'000, true}, {4s, 300'000, true, 20}, {5s, 300'000, false, 5, 2}, {9s, 300'000, false, 50}}},
      {"halved: an encoder that skips pictures of a moving screen sends little, but stays halved",
       1920,
       1088,
       {{0s, 300'000, true}, {4s, 300'000, true, 3, 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureScale scale(c.width, c.height);
    const SteadyTime t0{std::chrono::hours(1)};
    for (const Step& s : c.steps) {
      EXPECT_EQ(scale.Halved(s.rate, s.used, s.pictures, t0 + s.at), s.halved) << "at " << s.at.count() / 1'000'000 << " ms";
    }
  }
}

}  // namespace
}  // namespace tavrin::webrtc
