// Draws the wall-clock time as a pixel code at the top left of an X
// screen, at random moments 150 to 350 ms apart, for the glass-to-glass
// benchmark (session_bench.py latency): the viewer page reads the code back
// from the decoded video (tests/interop/viewer.html, readProbe) and
// subtracts it from its own clock. Both run on this machine, so they share
// CLOCK_REALTIME.
//
// Layout: kBits blocks of kBlock x kBlock pixels in a row, white for 1,
// most significant bit first, holding the time of drawing in ms modulo
// 2^kBits; below it the complement. Each change is drawn into a pixmap and
// copied to the root window in one request, so a capture sees either the
// old code or the new one; the complement row catches anything else.
//
//   clock_painter [--display=:N] [--seconds=N]   (until SIGTERM without --seconds)
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr int kBits = 24;
constexpr int kBlock = 32;
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--display=", 0) == 0) {
      display = arg.substr(10);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::stod(arg.substr(10));
    } else {
      std::fprintf(stderr, "usage: %s [--display=:N] [--seconds=N]\n", argv[0]);
      return 2;
    }
  }
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "clock_painter: cannot open display %s\n", display.c_str());
    return 1;
  }
  std::signal(SIGTERM, requestStop);
  std::signal(SIGINT, requestStop);
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const int width = kBits * kBlock;
  const int height = 2 * kBlock;
  const Pixmap pixmap = XCreatePixmap(dpy, root, width, height, DefaultDepth(dpy, screen));
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XSetWindowBackground(dpy, root, BlackPixel(dpy, screen));
  XClearWindow(dpy, root);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(150, 350);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long changes = 0;
  int64_t slowestDrawMs = 0;
  while (!stopRequested && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    const int64_t stamp = wallMs();
    const uint32_t code = static_cast<uint32_t>(stamp) & ((1u << kBits) - 1);
    for (int i = 0; i < kBits; ++i) {
      const bool one = (code >> (kBits - 1 - i)) & 1u;
      XSetForeground(dpy, gc, one ? WhitePixel(dpy, screen) : BlackPixel(dpy, screen));
      XFillRectangle(dpy, pixmap, gc, i * kBlock, 0, kBlock, kBlock);
      XSetForeground(dpy, gc, one ? BlackPixel(dpy, screen) : WhitePixel(dpy, screen));
      XFillRectangle(dpy, pixmap, gc, i * kBlock, kBlock, kBlock, kBlock);
    }
    XCopyArea(dpy, pixmap, root, gc, 0, 0, width, height, 0, 0);
    XSync(dpy, False);
    slowestDrawMs = std::max(slowestDrawMs, wallMs() - stamp);
    ++changes;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
  }
  std::printf("clock_painter: %ld changes, slowest draw %lld ms\n", changes, static_cast<long long>(slowestDrawMs));
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, pixmap);
  XCloseDisplay(dpy);
  return 0;
}
