#include "platform/ScreenCapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include "ScreenHelpers.h"
#include "XvfbServer.h"
#include "common/Str.h"

namespace tavrin::platform {
namespace {

using capturetest::DrawPattern;
using capturetest::PatternColour;
using capturetest::ScopedMonitor;
using capturetest::XvfbServer;

// One 1920x1080 server for every test of the process that needs no special
// server; started on first use.
class SharedXvfb : public ::testing::Environment {
 public:
  static const XvfbServer* Get() {
    if (!server_ && error_.empty()) {
      auto started = XvfbServer::Start({});
      if (started) {
        server_ = std::move(started.value());
      } else {
        error_ = started.error().Message();
      }
    }
    return server_.get();
  }
  static const std::string& StartError() { return error_; }
  void TearDown() override { server_.reset(); }

 private:
  static inline std::unique_ptr<XvfbServer> server_;
  static inline std::string error_;
};
const auto* const sharedXvfb = ::testing::AddGlobalTestEnvironment(new SharedXvfb);

CaptureOptions captureOptions(const std::string& display, bool sharedMemory = true) {
  CaptureOptions options;
  options.display = display;
  options.sharedMemory = sharedMemory;
  return options;
}

std::unique_ptr<ScreenCapturer> openCapturer(const std::string& display, bool sharedMemory) {
  auto capturer = ScreenCapturer::Create(captureOptions(display, sharedMemory));
  EXPECT_TRUE(capturer) << capturer.error().Message();
  return capturer ? std::move(capturer.value()) : nullptr;
}

// Checks image against the pattern as drawn at the desktop position of
// origin; the fourth byte of a pixel is padding and not compared.
::testing::AssertionResult matchesPattern(const ImageView& image, int originX, int originY, uint32_t seed) {
  if (image.order != PixelOrder::BGRX) return ::testing::AssertionFailure() << "pixel order is not BGRX";
  if (image.data == nullptr || image.stride < 4 * image.width) {
    return ::testing::AssertionFailure() << "no pixels or stride " << image.stride << " too small for width "
                                         << image.width;
  }
  int wrong = 0;
  std::string first;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.data + static_cast<size_t>(y) * static_cast<size_t>(image.stride);
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = row + 4 * x;
      const uint32_t got = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
      const uint32_t want = PatternColour(originX + x, originY + y, seed);
      if (got != want && wrong++ == 0) first = Cat("first at image (", x, ",", y, "): got ", got, ", want ", want);
    }
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " pixels differ; " << first;
}

::testing::AssertionResult matchesPattern(const Image& image, int originX, int originY, uint32_t seed) {
  if (image.stride != 4 * image.width ||
      image.pixels.size() != static_cast<size_t>(image.stride) * static_cast<size_t>(image.height)) {
    return ::testing::AssertionFailure() << "stride " << image.stride << " or " << image.pixels.size()
                                         << " bytes do not fit " << image.width << "x" << image.height;
  }
  return matchesPattern(ImageView{image.pixels.data(), image.width, image.height, image.stride, image.order}, originX,
                        originY, seed);
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = SharedXvfb::Get();
    ASSERT_NE(server_, nullptr) << SharedXvfb::StartError();
  }
  const std::string& display() const { return server_->DisplayName(); }

  const XvfbServer* server_ = nullptr;
};

TEST_F(CaptureTest, DisplayZeroOfASingleMonitorIsTheWholeScreen) {
  auto capturer = openCapturer(display(), true);
  ASSERT_TRUE(capturer);
  auto bounds = capturer->DisplayBounds(0);
  ASSERT_TRUE(bounds) << bounds.error().Message();
  EXPECT_EQ(bounds.value(), (Rect{0, 0, 1920, 1080}));
  for (int index : {1, -1}) {
    auto missing = capturer->DisplayBounds(index);
    ASSERT_FALSE(missing) << index;
    EXPECT_NE(missing.error().Message().find("does not exist"), std::string::npos) << missing.error().Message();
  }
}

TEST_F(CaptureTest, DisplayZeroIsTheFirstActiveMonitorAndIsCapturedAtItsPosition) {
  const Rect monitor{400, 300, 800, 600};
  ScopedMonitor added(display(), monitor.x, monitor.y, monitor.width, monitor.height);
  ASSERT_TRUE(added.ok());
  ASSERT_FALSE(DrawPattern(display(), 7));
  auto capturer = openCapturer(display(), true);
  ASSERT_TRUE(capturer);

  auto first = capturer->DisplayBounds(0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first.value(), monitor);
  auto second = capturer->DisplayBounds(1);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second.value(), (Rect{0, 0, 1920, 1080}));

  auto image = capturer->Capture(first.value());
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(image->width, 800);
  EXPECT_EQ(image->height, 600);
  EXPECT_TRUE(matchesPattern(image.value(), 400, 300, 7));
}

struct RectCase {
  const char* name;
  Rect requested;
  Rect visible;  // the part of the screen the image must show
};

const RectCase kRectCases[] = {
    {"WholeScreen", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
    {"Inside", {100, 200, 640, 480}, {100, 200, 640, 480}},
    {"OddSizeAndPosition", {333, 1, 377, 1079}, {333, 1, 377, 1079}},
    {"OnePixelBottomRight", {1919, 1079, 1, 1}, {1919, 1079, 1, 1}},
    {"OverRightAndBottomEdges", {1800, 1000, 300, 200}, {1800, 1000, 120, 80}},
    {"OverLeftAndTopEdges", {-10, -20, 50, 60}, {0, 0, 40, 40}},
    {"LargerThanTheScreen", {-5, -5, 4000, 3000}, {0, 0, 1920, 1080}},
};

void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class CaptureRectTest : public CaptureTest, public ::testing::WithParamInterface<std::tuple<bool, RectCase>> {};

TEST_P(CaptureRectTest, ImageHoldsExactlyTheVisiblePixels) {
  const auto& [sharedMemory, c] = GetParam();
  ASSERT_FALSE(DrawPattern(display(), 1));
  auto capturer = openCapturer(display(), sharedMemory);
  ASSERT_TRUE(capturer);
  auto image = capturer->Capture(c.requested);
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(capturer->Method(), sharedMemory ? "MIT-SHM" : "GetImage");
  EXPECT_EQ(image->width, c.visible.width);
  EXPECT_EQ(image->height, c.visible.height);
  EXPECT_EQ(image->stride, 4 * c.visible.width);
  EXPECT_TRUE(matchesPattern(image.value(), c.visible.x, c.visible.y, 1));
}

INSTANTIATE_TEST_SUITE_P(Rects, CaptureRectTest, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kRectCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "SHM_" : "GetImage_") +
                                  std::get<1>(info.param).name;
                         });

class CaptureMethodTest : public CaptureTest, public ::testing::WithParamInterface<bool> {};

// The segment and the image are reused across frames: a stale segment, a
// segment of the wrong size or a buffer that is not refilled shows here.
TEST_P(CaptureMethodTest, ReusedImageFollowsNewContentAndSizes) {
  auto capturer = openCapturer(display(), GetParam());
  ASSERT_TRUE(capturer);
  const Rect screen{0, 0, 1920, 1080}, part{300, 200, 333, 177};
  Image image;

  ASSERT_FALSE(DrawPattern(display(), 1));
  ASSERT_FALSE(capturer->CaptureInto(screen, image));
  EXPECT_TRUE(matchesPattern(image, 0, 0, 1));
  const uint8_t* buffer = image.pixels.data();

  ASSERT_FALSE(DrawPattern(display(), 2));
  ASSERT_FALSE(capturer->CaptureInto(part, image));
  EXPECT_EQ(image.width, part.width);
  EXPECT_EQ(image.height, part.height);
  EXPECT_TRUE(matchesPattern(image, part.x, part.y, 2));

  ASSERT_FALSE(DrawPattern(display(), 3));
  ASSERT_FALSE(capturer->CaptureInto(screen, image));
  EXPECT_TRUE(matchesPattern(image, 0, 0, 3));
  EXPECT_EQ(image.pixels.data(), buffer) << "the buffer was reallocated";
  EXPECT_EQ(capturer->Method(), GetParam() ? "MIT-SHM" : "GetImage");
}

// The view is the capturer's own buffer: each capture refills it in place
// (the segment is reused) or replaces it, and it shows the latest frame.
TEST_P(CaptureMethodTest, ViewShowsTheLatestFrame) {
  auto capturer = openCapturer(display(), GetParam());
  ASSERT_TRUE(capturer);
  const Rect part{17, 33, 1001, 555};
  const uint8_t* previous = nullptr;
  for (uint32_t seed : {11u, 12u}) {
    ASSERT_FALSE(DrawPattern(display(), seed));
    auto view = capturer->CaptureView(part);
    ASSERT_TRUE(view) << view.error().Message();
    EXPECT_EQ(view->width, part.width);
    EXPECT_EQ(view->height, part.height);
    EXPECT_TRUE(matchesPattern(view.value(), part.x, part.y, seed));
    if (GetParam() && previous != nullptr) {
      EXPECT_EQ(view->data, previous) << "the segment was not reused";
    }
    previous = view->data;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, CaptureMethodTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "SHM" : "GetImage"); });

TEST_F(CaptureTest, RectanglesWithoutAVisiblePartAreRefused) {
  struct Case {
    Rect rect;
    const char* text;
  };
  const Case cases[] = {
      {{1920, 0, 10, 10}, "outside the screen of 1920x1080"},
      {{0, 1080, 10, 10}, "outside the screen"},
      {{-50, -50, 50, 50}, "outside the screen"},
      {{2147483000, 0, 647, 10}, "outside the screen"},  // right edge at INT_MAX
      {{0, 0, 0, 10}, "empty capture rectangle"},
      {{0, 0, 10, -1}, "empty capture rectangle"},
  };
  for (bool sharedMemory : {true, false}) {
    auto capturer = openCapturer(display(), sharedMemory);
    ASSERT_TRUE(capturer);
    for (const Case& c : cases) {
      Image image;
      const Error err = capturer->CaptureInto(c.rect, image);
      ASSERT_TRUE(err) << c.rect.x << "," << c.rect.y;
      EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
    }
    // Nothing was left broken by the refusals.
    auto image = capturer->Capture({0, 0, 16, 16});
    EXPECT_TRUE(image) << image.error().Message();
  }
}

// A display number with neither a socket nor a lock file.
std::string unusedDisplay() {
  for (int n = 900;; ++n) {
    const std::string num = std::to_string(n);
    if (::access(("/tmp/.X11-unix/X" + num).c_str(), F_OK) != 0 && ::access(("/tmp/.X" + num + "-lock").c_str(), F_OK) != 0) {
      return num;
    }
  }
}

TEST(CaptureConnectTest, MissingOrUnreachableDisplayIsAnError) {
  const char* saved = std::getenv("DISPLAY");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("DISPLAY");
  auto none = ScreenCapturer::Create();
  if (previous) ::setenv("DISPLAY", previous->c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cannot open X display: $DISPLAY is not set");

  const std::string number = unusedDisplay();
  for (const std::string& name : {":" + number, "127.0.0.1:" + number}) {
    auto unreachable = ScreenCapturer::Create(captureOptions(name));
    ASSERT_FALSE(unreachable) << name;
    EXPECT_EQ(unreachable.error().Message(), Cat("cannot open X display ", Quote(name)));
  }
}

Result<std::unique_ptr<XvfbServer>> startServer(const std::string& screen, std::vector<std::string> extraArgs = {},
                                                bool ownIPCNamespace = false) {
  XvfbServer::Options options;
  options.screen = screen;
  options.extraArgs = std::move(extraArgs);
  options.ownIPCNamespace = ownIPCNamespace;
  return XvfbServer::Start(options);
}

TEST(CaptureServerTest, WithoutSharedMemoryOrRandRItCopiesTheRootWindow) {
  auto server = startServer("1280x720x24", {"-extension", "MIT-SHM", "-extension", "RANDR"});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string& display = server.value()->DisplayName();
  ASSERT_FALSE(DrawPattern(display, 5));
  auto capturer = openCapturer(display, true);
  ASSERT_TRUE(capturer);
  EXPECT_EQ(capturer->Method(), "GetImage");
  auto bounds = capturer->DisplayBounds(0);
  ASSERT_TRUE(bounds) << bounds.error().Message();
  EXPECT_EQ(bounds.value(), (Rect{0, 0, 1280, 720}));
  EXPECT_FALSE(capturer->DisplayBounds(1));
  auto image = capturer->Capture(bounds.value());
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_TRUE(matchesPattern(image.value(), 0, 0, 5));
}

// A server that offers MIT-SHM but cannot map this process's segments, as a
// server on another host: the first capture falls back and still succeeds.
TEST(CaptureServerTest, SegmentTheServerCannotAttachFallsBackToGetImage) {
  if (!XvfbServer::CanUseOwnIPCNamespace()) GTEST_SKIP() << "no permission to create an IPC namespace";
  auto server = startServer("1920x1080x24", {}, true);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string& display = server.value()->DisplayName();
  ASSERT_FALSE(DrawPattern(display, 9));
  auto capturer = openCapturer(display, true);
  ASSERT_TRUE(capturer);
  EXPECT_EQ(capturer->Method(), "MIT-SHM");
  for (int frame = 0; frame < 2; ++frame) {
    auto image = capturer->Capture({0, 0, 1920, 1080});
    ASSERT_TRUE(image) << image.error().Message();
    EXPECT_TRUE(matchesPattern(image.value(), 0, 0, 9));
    EXPECT_EQ(capturer->Method(), "GetImage");
  }
}

class UnsupportedVisualTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnsupportedVisualTest, IsRefusedWithAClearError) {
  auto server = startServer(GetParam());
  ASSERT_TRUE(server) << server.error().Message();
  auto capturer = ScreenCapturer::Create(captureOptions(server.value()->DisplayName()));
  ASSERT_FALSE(capturer);
  EXPECT_NE(capturer.error().Message().find("unsupported X visual: depth "), std::string::npos)
      << capturer.error().Message();
}

// 16-bit and 8-bit (PseudoColor) pixels have another size; 30-bit ones have
// 32 bits like ours but 10 per channel.
INSTANTIATE_TEST_SUITE_P(Screens, UnsupportedVisualTest, ::testing::Values("640x480x16", "640x480x8", "640x480x30"),
                         [](const auto& info) { return std::string(info.param).substr(8) + "bit"; });

// Losing the server must cost frames, not the process: Xlib's own handling
// of a broken connection exits.
TEST_P(CaptureMethodTest, LostServerGivesErrorsInsteadOfEndingTheProcess) {
  auto server = startServer("640x480x24");
  ASSERT_TRUE(server) << server.error().Message();
  auto capturer = openCapturer(server.value()->DisplayName(), GetParam());
  ASSERT_TRUE(capturer);
  Image image;
  ASSERT_FALSE(capturer->CaptureInto({0, 0, 640, 480}, image));

  server.value()->Kill();
  for (int frame = 0; frame < 3; ++frame) {
    const Error err = capturer->CaptureInto({0, 0, 640, 480}, image);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), Cat("connection to X server ", Quote(server.value()->DisplayName()), " lost"));
  }
  EXPECT_FALSE(capturer->DisplayBounds(0));
  capturer.reset();  // releasing the segment and the connection must not crash either
}

}  // namespace
}  // namespace tavrin::platform
