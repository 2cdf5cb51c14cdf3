// The duplication capturer over a scripted duplication: what each capture
// returns when the system hands out a new picture, nothing new, only a
// pointer change, or a lost duplication; a turned display; a changed size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "platform/win/Duplication.h"

namespace tavrin::platform::win {
namespace {

using ::testing::ElementsAreArray;
using Kind = Acquired::Kind;

// A surface whose pixel (x, y) holds the value x + 16 * y + base.
struct Surface {
  Surface(int w, int h, uint32_t base = 0) : width(w), height(h), pixels(static_cast<size_t>(w) * h + 3) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = base + static_cast<uint32_t>(x + 16 * y);
    }
  }
  SurfaceView View() const {
    return {reinterpret_cast<const uint8_t*>(pixels.data()), width, height, 4 * width};
  }
  int width, height;
  std::vector<uint32_t> pixels;
};

struct Step {
  Kind kind;
  const Surface* surface = nullptr;
};

struct Script {
  OutputShape shape;
  std::deque<Step> steps;  // an empty script times out
  int acquires = 0, releases = 0, opens = 0, outstanding = 0;
  std::vector<int> waits;  // milliseconds asked for
};

class ScriptedDuplication final : public OutputDuplication {
 public:
  explicit ScriptedDuplication(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  OutputShape Shape() const override { return s_->shape; }
  Result<Acquired> Acquire(std::chrono::milliseconds wait) override {
    ++s_->acquires;
    s_->waits.push_back(static_cast<int>(wait.count()));
    EXPECT_EQ(s_->outstanding, 0) << "a frame was acquired before the last one was released";
    if (s_->steps.empty()) return Acquired{Kind::Timeout, {}};
    const Step step = s_->steps.front();
    s_->steps.pop_front();
    if (step.kind == Kind::Image || step.kind == Kind::PointerOnly) ++s_->outstanding;
    return Acquired{step.kind, step.surface != nullptr ? step.surface->View() : SurfaceView{}};
  }
  void Release() override {
    ++s_->releases;
    --s_->outstanding;
  }

 private:
  std::shared_ptr<Script> s_;
};

struct Fixture {
  explicit Fixture(OutputShape shape, std::deque<Step> steps, bool reopenFails = false) {
    script->shape = shape;
    script->steps = std::move(steps);
    auto s = script;
    capturer = NewDuplicationCapturer(
        [s, reopenFails]() -> Result<std::unique_ptr<OutputDuplication>> {
          ++s->opens;
          if (reopenFails) return Error::New("DuplicateOutput failed: HRESULT 0x887A0004");
          return std::unique_ptr<OutputDuplication>(std::make_unique<ScriptedDuplication>(s));
        },
        std::make_unique<ScriptedDuplication>(script));
  }
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<ScreenCapturer> capturer;
};

std::vector<uint32_t> pixelsOf(const ImageView& v) {
  std::vector<uint32_t> out;
  for (int y = 0; y < v.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(v.data + static_cast<size_t>(y) * v.stride);
    out.insert(out.end(), row, row + v.width);
  }
  return out;
}

const Rect kWhole{0, 0, 1 << 20, 1 << 20};  // more than any display: clipped to it

TEST(DuplicationCapture, TurnedDisplaysAreCapturedInDesktopOrientation) {
  const Surface panel(3, 2);  // rows: 0 1 2 / 16 17 18
  struct Case {
    Rotation rotation;
    int width, height;  // on the desktop
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {Rotation::Identity, 3, 2, {0, 1, 2, 16, 17, 18}},
      // The panel's left column, read bottom to top, is the desktop's top row.
      {Rotation::Rotate90, 2, 3, {16, 0, 17, 1, 18, 2}},
      {Rotation::Rotate180, 3, 2, {18, 17, 16, 2, 1, 0}},
      {Rotation::Rotate270, 2, 3, {2, 18, 1, 17, 0, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    Fixture f(OutputShape{Rect{0, 0, c.width, c.height}, c.rotation}, {{Kind::Image, &panel}});
    auto bounds = f.capturer->DisplayBounds(0);
    ASSERT_TRUE(bounds) << bounds.error().Message();
    EXPECT_EQ(bounds.value(), (Rect{0, 0, c.width, c.height}));
    auto view = f.capturer->CaptureView(kWhole);
    ASSERT_TRUE(view) << view.error().Message();
    EXPECT_EQ(view->width, c.width);
    EXPECT_EQ(view->height, c.height);
    EXPECT_THAT(pixelsOf(view.value()), ElementsAreArray(c.want));
    EXPECT_EQ(f.script->releases, 1);
  }
}

// Duplication hands out a frame only when the desktop changed: a tick with
// nothing new, or with only the pointer moved, shows the last picture
// without waiting for the next one.
TEST(DuplicationCapture, NoNewFrameReusesTheLastPicture) {
  const Surface first(4, 2, 100), second(4, 2, 200);
  Fixture f(OutputShape{Rect{0, 0, 4, 2}, Rotation::Identity},
            {{Kind::Image, &first}, {Kind::Timeout}, {Kind::PointerOnly}, {Kind::Image, &second}});
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    auto view = f.capturer->CaptureView(kWhole);
    ASSERT_TRUE(view) << i << ": " << view.error().Message();
    seen.push_back(pixelsOf(view.value()).front());
  }
  EXPECT_THAT(seen, ElementsAreArray({100u, 100u, 100u, 200u}));
  EXPECT_THAT(f.script->waits, ElementsAreArray({500, 0, 0, 0}));
  EXPECT_EQ(f.script->releases, 3);  // the image frames and the pointer's
  EXPECT_EQ(f.script->opens, 0);
}

TEST(DuplicationCapture, FirstPictureMissingIsAnError) {
  Fixture f(OutputShape{Rect{0, 0, 4, 2}, Rotation::Identity}, {{Kind::PointerOnly}, {Kind::Timeout}});
  auto view = f.capturer->CaptureView(kWhole);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Message(), "desktop duplication delivered no picture");
}

// A mode change or a switch to the secure desktop loses the duplication:
// the capture opens a new one and takes its picture, of whatever size the
// display now has; the old picture is not shown meanwhile.
TEST(DuplicationCapture, LostDuplicationIsReplacedAndANewSizeFollowed) {
  const Surface before(4, 2, 100), after(2, 3, 300);
  Fixture f(OutputShape{Rect{0, 0, 4, 2}, Rotation::Identity},
            {{Kind::Image, &before}, {Kind::AccessLost}, {Kind::Image, &after}});
  ASSERT_TRUE(f.capturer->CaptureView(kWhole));
  f.script->shape = OutputShape{Rect{0, 0, 2, 3}, Rotation::Identity};
  auto view = f.capturer->CaptureView(kWhole);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(f.script->opens, 1);
  EXPECT_EQ(view->width, 2);
  EXPECT_EQ(view->height, 3);
  EXPECT_EQ(pixelsOf(view.value()).front(), 300u);
  EXPECT_THAT(f.script->waits, ElementsAreArray({500, 0, 500}));
}

TEST(DuplicationCapture, DuplicationThatCannotBeReopenedFailsTheCapture) {
  const Surface panel(4, 2);
  Fixture f(OutputShape{Rect{0, 0, 4, 2}, Rotation::Identity}, {{Kind::Image, &panel}, {Kind::AccessLost}}, true);
  ASSERT_TRUE(f.capturer->CaptureView(kWhole));
  auto view = f.capturer->CaptureView(kWhole);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Message(),
            "desktop duplication could not be opened again: DuplicateOutput failed: HRESULT 0x887A0004");
  auto again = f.capturer->CaptureView(kWhole);  // tries again, no stale picture
  ASSERT_FALSE(again);
  EXPECT_EQ(f.script->opens, 2);
}

// A picture that does not match the display's shape (a mode change the
// duplication has not reported yet) is refused rather than read out of
// bounds.
TEST(DuplicationCapture, PictureOfAnotherSizeIsRefused) {
  const Surface wrong(3, 3);
  Fixture f(OutputShape{Rect{0, 0, 4, 2}, Rotation::Identity}, {{Kind::Image, &wrong}});
  auto view = f.capturer->CaptureView(kWhole);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Message(), "duplicated picture 3x3 does not fit the display 4x2+0+0");
  EXPECT_EQ(f.script->releases, 1);
}

// The rectangle is clipped to the display, in desktop coordinates: a
// display left of the primary one has a negative x.
TEST(DuplicationCapture, RectangleIsClippedToTheDisplay) {
  const Surface panel(4, 3);
  Fixture f(OutputShape{Rect{-4, 0, 4, 3}, Rotation::Identity}, {{Kind::Image, &panel}});
  auto view = f.capturer->CaptureView(Rect{-2, 1, 10, 10});
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->width, 2);
  EXPECT_EQ(view->height, 2);
  EXPECT_THAT(pixelsOf(view.value()), ElementsAreArray({18u, 19u, 34u, 35u}));
  auto outside = f.capturer->CaptureView(Rect{0, 0, 5, 5});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "capture rectangle 5x5+0+0 lies outside the display 4x3+-4+0");
  EXPECT_FALSE(f.capturer->DisplayBounds(1));
}

}  // namespace
}  // namespace tavrin::platform::win
