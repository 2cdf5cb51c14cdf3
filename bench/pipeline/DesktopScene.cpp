#include "DesktopScene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "common/Str.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise reach the
// project's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrin::pipelinebench {

namespace {

constexpr int kWindowW = 640, kWindowH = 420, kWindowStep = 8;
// "busy": a video playing in a corner besides the moving window, so that
// the encoder has more to send than any thin link carries.
constexpr int kVideoW = 480, kVideoH = 272, kVideoX = 60, kVideoY = 600;
constexpr std::chrono::nanoseconds kFramePeriod{1'000'000'000 / 15};

// 0xRRGGBB pixels of one rectangle.
struct Canvas {
  int width, height;
  std::vector<uint32_t> px;

  Canvas(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * static_cast<size_t>(h)) {}
  uint32_t& at(int x, int y) {
    return px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  void fill(int x0, int y0, int w, int h, uint32_t rgb) {
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) at(x, y) = rgb;
  }
  // A light window with a title bar and lines of dark "glyphs", like text:
  // detail an encoder has to work for once it moves.
  void window(int x0, int y0, uint32_t seed) {
    fill(x0, y0, kWindowW, 28, 0x284678);
    fill(x0, y0 + 28, kWindowW, kWindowH - 28, 0xf5f5f5);
    std::mt19937 rng(seed);
    for (int line = 0; line < (kWindowH - 40) / 16; ++line) {
      const int y = y0 + 36 + line * 16;
      for (int x = x0 + 10; x < x0 + kWindowW - 16; x += 7) {
        if (rng() % 6 == 0) continue;  // spaces
        const uint32_t glyph = rng();
        for (int gy = 0; gy < 10; ++gy)
          for (int gx = 0; gx < 5; ++gx)
            if ((glyph >> ((gy * 5 + gx) % 32)) & 1) fill(x + gx, y + gy, 1, 1, 0x141414);
      }
    }
  }
};

Canvas desktopCanvas(int width, int height) {
  Canvas c(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      c.at(x, y) = (static_cast<uint32_t>(30 + y / 12 % 200) << 16) |
                   (static_cast<uint32_t>(60 + x / 16 % 190) << 8) | 140;
  c.fill(0, height - 40, width, 40, 0x1e1e24);  // task bar
  c.window(120, 90, 1);
  c.window(1000, 300, 2);
  return c;
}

Pixmap toPixmap(Display* d, Canvas& c) {
  const int screen = DefaultScreen(d);
  const auto depth = static_cast<unsigned>(DefaultDepth(d, screen));
  const auto w = static_cast<unsigned>(c.width), h = static_cast<unsigned>(c.height);
  const Pixmap pixmap = XCreatePixmap(d, RootWindow(d, screen), w, h, depth);
  auto* data = static_cast<char*>(std::malloc(c.px.size() * 4));
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), depth, ZPixmap, 0, data, w, h, 32, 0);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) XPutPixel(image, x, y, c.at(x, y));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, w, h);
  XFreeGC(d, gc);
  XDestroyImage(image);  // frees data too
  return pixmap;
}

// One picture of the corner's "video": colour waves that move every frame,
// smooth enough to be video-like, everywhere different from the last.
void drawVideoFrame(XImage* image, int64_t step) {
  const double t = static_cast<double>(step) * 0.15;
  for (int y = 0; y < kVideoH; ++y) {
    for (int x = 0; x < kVideoW; ++x) {
      const double u = x * 0.031, v = y * 0.027;
      const double a = std::sin(u + t) + std::sin(v * 1.3 - t * 0.7) + std::sin((u + v) * 0.8 + t * 1.9);
      const double b = std::sin(u * 1.7 - t * 1.1) + std::cos(v * 0.9 + t * 0.5);
      const auto r = static_cast<uint32_t>(127 + 42 * a);
      const auto g = static_cast<uint32_t>(127 + 60 * b);
      const auto bl = static_cast<uint32_t>(127 + 40 * (a - b) / 2 + ((x * 7 + y * 13 + step * 5) & 15));
      XPutPixel(image, x, y, (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(bl, 255u));
    }
  }
}

void sayReady() {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int RunScene(const std::string& mode, const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "scene: cannot open X display %s\n", display.c_str());
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  Canvas desktop = desktopCanvas(width, height);
  const Pixmap desktopPixmap = toPixmap(d, desktop);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XCopyArea(d, desktopPixmap, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
  XSync(d, False);
  const bool busy = mode == "busy";
  if (mode != "moving" && !busy) {
    sayReady();
    XCloseDisplay(d);  // what was drawn on the root window stays
    return 0;
  }
  Canvas window(kWindowW, kWindowH);
  window.window(0, 0, 3);
  const Pixmap windowPixmap = toPixmap(d, window);
  const int y = std::clamp(520, 0, std::max(0, height - kWindowH));
  const int span = std::max(1, width - kWindowW);
  int previousX = -1;
  XImage* video = nullptr;
  if (busy) {
    const auto depth = static_cast<unsigned>(DefaultDepth(d, screen));
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(kVideoW) * kVideoH * 4));
    video = XCreateImage(d, DefaultVisual(d, screen), depth, ZPixmap, 0, data, kVideoW, kVideoH, 32, 0);
  }
  auto next = std::chrono::steady_clock::now();
  for (int64_t step = 0;; ++step) {
    const int64_t pos = (step * kWindowStep) % (2 * span);
    const int x = static_cast<int>(pos < span ? pos : 2 * span - pos);
    // The window's last place gets the desktop back, then the window moves.
    if (previousX >= 0) XCopyArea(d, desktopPixmap, root, gc, previousX, y, kWindowW, kWindowH, previousX, y);
    XCopyArea(d, windowPixmap, root, gc, 0, 0, kWindowW, kWindowH, x, y);
    if (video != nullptr) {
      drawVideoFrame(video, step);
      XPutImage(d, root, gc, video, 0, 0, kVideoX, std::min(kVideoY, std::max(0, height - kVideoH)), kVideoW, kVideoH);
    }
    XSync(d, False);
    previousX = x;
    if (step == 0) sayReady();
    next += kFramePeriod;
    std::this_thread::sleep_until(next);
  }
}

Result<std::unique_ptr<ChildProcess>> StartScene(const std::string& mode, const std::string& display) {
  auto child = ChildProcess::Spawn({"/proc/self/exe", kSceneFlag + mode, "--display=" + display},
                                   EnvironmentWith("DISPLAY", display));
  if (!child) return child.error();
  std::unique_ptr<ChildProcess> scene = std::move(child.value());
  if (!scene->ReadUntil("ready\n", std::chrono::seconds(60))) {
    scene->Terminate();
    return Error::New(Cat("the ", mode, " scene did not start: ", scene->Output()));
  }
  if (mode != "moving" && mode != "busy") scene->Wait(std::chrono::seconds(10));
  return scene;
}

}  // namespace tavrin::pipelinebench
