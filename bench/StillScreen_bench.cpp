// What a still screen costs the capture loop per tick: comparing a 1920x1080
// capture with the last one sent (equal, and changed at its top or bottom
// row), beside the conversion the comparison saves, measured in the same
// run. Prints the unchanged comparison's time over the conversion's.
//
//   still_screen_bench [--benchmark_repetitions=9 ...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "video/Convert.h"
#include "webrtc/ScreenChange.h"

namespace {

using tavrin::video::I420Picture;
using tavrin::video::PixelOrder;
using tavrin::video::RGBAImageView;
using tavrin::webrtc::ScreenChange;

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> noiseFrame() {
  std::vector<uint8_t> f(static_cast<size_t>(kWidth) * kHeight * 4);
  std::mt19937 rng(20261217);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  return f;
}

RGBAImageView viewOf(const std::vector<uint8_t>& f) {
  return RGBAImageView{f.data(), static_cast<size_t>(kWidth) * 4, kWidth, kHeight, PixelOrder::BGRX};
}

void BM_CompareUnchanged(benchmark::State& state) {
  const std::vector<uint8_t> frame = noiseFrame();
  ScreenChange change;
  change.Changed(viewOf(frame));
  for (auto _ : state) benchmark::DoNotOptimize(change.Changed(viewOf(frame)));
}
BENCHMARK(BM_CompareUnchanged)->Unit(benchmark::kMillisecond);

// Every other frame differs in its first or last row: the comparison stops
// at once and copies the whole frame, or reads it all and copies one row.
void BM_CompareChanged(benchmark::State& state) {
  const bool lastRow = state.range(0) == 1;
  std::vector<uint8_t> a = noiseFrame();
  std::vector<uint8_t> b = a;
  b[lastRow ? b.size() - 1 : 0] ^= 0xff;
  ScreenChange change;
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(change.Changed(viewOf(flip ? a : b)));
    flip = !flip;
  }
}
BENCHMARK(BM_CompareChanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The anchor: what a tick costs without the comparison, before encoding.
void BM_ConvertPadded(benchmark::State& state) {
  const std::vector<uint8_t> frame = noiseFrame();
  I420Picture picture;
  for (auto _ : state) {
    tavrin::video::rgbaToYCbCrPaddedInto(viewOf(frame), 1920, 1088, picture);
    benchmark::DoNotOptimize(picture.Y());
  }
}
BENCHMARK(BM_ConvertPadded)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        means_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double compare = means_["BM_CompareUnchanged"];
    const double convert = means_["BM_ConvertPadded"];
    if (compare > 0 && convert > 0) {
      std::printf("unchanged comparison / conversion = %.2f (%.2f ms against %.2f ms per 1080p frame)\n",
                  compare / convert, compare, convert);
    }
  }

 private:
  std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
