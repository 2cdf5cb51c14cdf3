// Encode time per frame at the "medium" settings (1920x1080 requested, so
// 1920x1088 encoded, 1,500,000 bit/s), for a static desktop (the same frame
// again and again, what an idle screen gives) and a moving one (a window
// dragged 8 pixels per frame across the desktop). The Time (wall) and CPU
// columns are milliseconds per frame; kB/frame is the mean access-unit size.
//
// Uses the OpenH264 library the helper would find (Debian's libopenh264-7
// through the bare file name when nothing else is installed).
//
//   encode_bench [--benchmark_min_time=2] [--benchmark_repetitions=3 ...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/Log.h"
#include "video/Convert.h"
#include "video/H264Encoder.h"
#include "video/OpenH264Loader.h"

namespace {

using tavrin::video::H264Encoder;
using tavrin::video::I420Picture;
using tavrin::video::PixelOrder;
using tavrin::video::RGBAImageView;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int64_t kMediumBitrate = 1'500'000;
constexpr int kWindowW = 640, kWindowH = 420;

class DiscardLog : public tavrin::LogSink {
 public:
  void WriteLine(std::string_view) override {}
};

// Pixels as the capture delivers them: B, G, R, X.
struct Frame {
  std::vector<uint8_t> px = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 4);
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[(static_cast<size_t>(y) * kWidth + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0;
  }
  void fill(int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = y0; y < y0 + h && y < kHeight; ++y)
      for (int x = x0; x < x0 + w && x < kWidth; ++x) set(x, y, r, g, b);
  }
  // Lines of dark "glyphs" on a light window, like text.
  void window(int x0, int y0, uint32_t seed) {
    fill(x0, y0, kWindowW, 28, 40, 70, 120);                    // title bar
    fill(x0, y0 + 28, kWindowW, kWindowH - 28, 245, 245, 245);  // client area
    std::mt19937 rng(seed);
    for (int line = 0; line < (kWindowH - 40) / 16; ++line) {
      const int y = y0 + 36 + line * 16;
      for (int x = x0 + 10; x < x0 + kWindowW - 16; x += 7) {
        if (rng() % 6 == 0) continue;  // spaces
        const uint32_t glyph = rng();
        for (int gy = 0; gy < 10; ++gy)
          for (int gx = 0; gx < 5; ++gx)
            if ((glyph >> ((gy * 5 + gx) % 32)) & 1) set(x + gx, y + gy, 20, 20, 20);
      }
    }
  }
  RGBAImageView view() const { return {px.data(), kWidth * 4, kWidth, kHeight, PixelOrder::BGRX}; }
};

Frame desktop() {
  Frame f;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      f.set(x, y, static_cast<uint8_t>(30 + y / 12), static_cast<uint8_t>(60 + x / 16), 140);
  f.fill(0, kHeight - 40, kWidth, 40, 30, 30, 36);  // task bar
  f.window(120, 90, 1);
  f.window(1000, 300, 2);
  return f;
}

std::shared_ptr<H264Encoder> openMedium(benchmark::State& state) {
  static const tavrin::Error loadErr = [] {
    tavrin::video::OpenH264Loader loader;
    return loader.Load();
  }();
  if (loadErr) {
    state.SkipWithError(loadErr.Message().c_str());
    return nullptr;
  }
  auto created = tavrin::video::NewH264EncoderInternal(kWidth, kHeight, kMediumBitrate);
  if (!created.ok()) {
    state.SkipWithError(created.error().Message().c_str());
    return nullptr;
  }
  return created.value();
}

void report(benchmark::State& state, int64_t bytes, int64_t frames) {
  state.counters["kB/frame"] = frames > 0 ? static_cast<double>(bytes) / 1000.0 / static_cast<double>(frames) : 0;
}

void staticDesktop(benchmark::State& state) {
  std::shared_ptr<H264Encoder> enc = openMedium(state);
  if (!enc) return;
  const I420Picture picture = tavrin::video::rgbaToYCbCrPadded(desktop().view(), enc->Width(), enc->Height());
  (void)enc->Encode(picture);  // the IDR frame is not what a running session pays
  int64_t bytes = 0, frames = 0;
  for (auto _ : state) {
    auto au = enc->Encode(picture);
    if (!au.ok()) {
      state.SkipWithError(au.error().Message().c_str());
      break;
    }
    bytes += static_cast<int64_t>(au.value().size());
    ++frames;
  }
  report(state, bytes, frames);
  enc->Close();
}

void movingWindow(benchmark::State& state) {
  std::shared_ptr<H264Encoder> enc = openMedium(state);
  if (!enc) return;
  const Frame background = desktop();
  Frame frame;
  int step = 0;
  auto next = [&] {
    frame.px = background.px;
    const int span = kWidth - kWindowW;
    const int x = (step * 8) % (2 * span);
    frame.window(x < span ? x : 2 * span - x, 520, 3);
    ++step;
    return tavrin::video::rgbaToYCbCrPadded(frame.view(), enc->Width(), enc->Height());
  };
  (void)enc->Encode(next());
  int64_t bytes = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const I420Picture picture = next();
    state.ResumeTiming();
    auto au = enc->Encode(picture);
    if (!au.ok()) {
      state.SkipWithError(au.error().Message().c_str());
      break;
    }
    bytes += static_cast<int64_t>(au.value().size());
    ++frames;
  }
  report(state, bytes, frames);
  enc->Close();
}

// Process CPU time, so that any worker thread of the library counts; on a
// busy machine it is the steadier of the two columns.
BENCHMARK(staticDesktop)->Name("encode/medium/static")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(movingWindow)->Name("encode/medium/moving")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  tavrin::logging::SetSink(std::make_shared<DiscardLog>());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
