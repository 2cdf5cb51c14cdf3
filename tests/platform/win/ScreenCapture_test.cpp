// GDI capture under a real desktop (wine on an Xvfb display in CI): a
// window painted with a known pattern is captured and compared pixel for
// pixel.
#include "platform/ScreenCapture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "tests/support/Wine.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 173, kH = 91;  // odd sizes: no row padding hides a stride mistake

// B, G, R, X of the pattern at (x, y).
uint32_t patternBGRX(int x, int y) {
  const uint32_t r = (x * 7) & 0xff, g = (y * 13) & 0xff, b = (x ^ y) & 0xff;
  return b | (g << 8) | (r << 16);
}

// A borderless topmost window showing the pattern.
class PatternWindow {
 public:
  PatternWindow(int x, int y) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TavrinCapturePattern";
    ::RegisterClassW(&wc);
    hwnd_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, x, y, kW, kH, nullptr,
                              nullptr, wc.hInstance, nullptr);
    ::ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    ::UpdateWindow(hwnd_);
    Paint();
  }
  ~PatternWindow() { ::DestroyWindow(hwnd_); }
  bool Valid() const { return hwnd_ != nullptr; }

  void Paint() {
    pump();
    std::vector<uint32_t> pixels(static_cast<size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) pixels[static_cast<size_t>(y) * kW + x] = patternBGRX(x, y);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kW;
    info.bmiHeader.biHeight = -kH;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = ::GetDC(hwnd_);
    ::SetDIBitsToDevice(dc, 0, 0, kW, kH, 0, 0, 0, kH, pixels.data(), &info, DIB_RGB_COLORS);
    ::ReleaseDC(hwnd_, dc);
    ::GdiFlush();
  }

 private:
  static void pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }
  HWND hwnd_ = nullptr;
};

// Mismatching pixels of view against the pattern (X ignored).
int mismatches(const ImageView& v) {
  int bad = 0;
  for (int y = 0; y < v.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(v.data + static_cast<size_t>(v.stride) * y);
    for (int x = 0; x < v.width; ++x) bad += (row[x] & 0xffffff) != patternBGRX(x, y);
  }
  return bad;
}

TEST(ScreenCapture, KnownPatternPixelForPixel) {
  auto capturer = ScreenCapturer::Create();
  ASSERT_TRUE(capturer) << capturer.error().Message();
  auto bounds = (*capturer)->DisplayBounds(0);
  ASSERT_TRUE(bounds) << bounds.error().Message();
  EXPECT_GT(bounds->width, 0);
  EXPECT_GT(bounds->height, 0);

  const Rect where{bounds->x + 101, bounds->y + 57, kW, kH};
  PatternWindow window(where.x, where.y);
  ASSERT_TRUE(window.Valid());
  // The window reaches the screen asynchronously (wine goes through the X
  // server): look until it shows, within a generous bound.
  int bad = kW * kH;
  for (int attempt = 0; attempt < 100 && bad != 0; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(50ms);
      window.Paint();
    }
    auto view = (*capturer)->CaptureView(where);
    ASSERT_TRUE(view) << view.error().Message();
    ASSERT_EQ(view->width, kW);
    ASSERT_EQ(view->height, kH);
    EXPECT_EQ(view->stride, 4 * kW);
    EXPECT_EQ(view->order, PixelOrder::BGRX);
    bad = mismatches(*view);
  }
  EXPECT_EQ(bad, 0);

  // A copy through a reused image has the same pixels, and a rectangle
  // reaching past the desktop's edge is clipped to what is visible.
  Image image;
  ASSERT_FALSE((*capturer)->CaptureInto(where, image));
  EXPECT_EQ(mismatches(ImageView{image.pixels.data(), image.width, image.height, image.stride, image.order}), 0);
  const Rect past{bounds->x + bounds->width - 10, bounds->y, 50, 20};
  auto clipped = (*capturer)->CaptureView(past);
  ASSERT_TRUE(clipped) << clipped.error().Message();
  EXPECT_EQ(clipped->width, 10);
  EXPECT_EQ(clipped->height, 20);
}

TEST(ScreenCapture, BadRequestsAreErrors) {
  auto capturer = ScreenCapturer::Create();
  ASSERT_TRUE(capturer) << capturer.error().Message();
  EXPECT_FALSE((*capturer)->DisplayBounds(-1));
  EXPECT_FALSE((*capturer)->DisplayBounds(64));
  EXPECT_FALSE((*capturer)->CaptureView(Rect{0, 0, 0, 10}));
  EXPECT_FALSE((*capturer)->CaptureView(Rect{-100000, -100000, 10, 10}));
}

TEST(ScreenCapture, SecondMonitorHasItsOwnBounds) {
  if (tavrin::testsupport::UnderWine()) {
    GTEST_SKIP() << "wine " << tavrin::testsupport::WineVersion() << " shows one monitor on an X server";
  }
  if (::GetSystemMetrics(SM_CMONITORS) < 2) GTEST_SKIP() << "one monitor on this machine";
  auto capturer = ScreenCapturer::Create();
  ASSERT_TRUE(capturer);
  auto first = (*capturer)->DisplayBounds(0);
  auto second = (*capturer)->DisplayBounds(1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.value(), second.value());
}

}  // namespace
}  // namespace tavrin::platform
