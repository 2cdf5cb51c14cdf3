// Conversion of a 1920x1080 frame into the 1920x1088 picture of the
// "medium" encoder: the reference formula, the portable and AVX2 paths, the
// fast path this machine dispatches to (both byte orders), and libyuv's
// converters for the same byte orders as the anchor. Prints the fast path's
// time over libyuv's at the end (goal: at most 1.5).
//
//   convert_bench [--benchmark_repetitions=9
//                  --benchmark_enable_random_interleaving=true ...]
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "video/Convert.h"
#include "video/detail/ConvertKernels.h"

namespace {

using tavrin::video::I420Picture;
using tavrin::video::PixelOrder;
using tavrin::video::RGBAImageView;
namespace detail = tavrin::video::detail;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kTargetWidth = 1920, kTargetHeight = 1088;

// Noise: every pixel differs, so nothing is cheaper than in a real frame.
const std::vector<uint8_t>& noiseFrame() {
  static const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> f(static_cast<size_t>(kWidth) * kHeight * 4);
    std::mt19937 rng(20240601);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    return f;
  }();
  return frame;
}

// Grey 85 everywhere: each pixel sits on a luma tie, so every step of the
// fast path takes its drop-colour lookup. The worst case for content.
const std::vector<uint8_t>& tieFrame() {
  static const std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 4, 85);
  return frame;
}

RGBAImageView view(const std::vector<uint8_t>& frame, PixelOrder order) {
  return {frame.data(), kWidth * 4, kWidth, kHeight, order};
}

// One code path, as the tests reach it: a new picture each time.
void viaPath(benchmark::State& state, detail::ConvertPath path, PixelOrder order) {
  const RGBAImageView src = view(noiseFrame(), order);
  for (auto _ : state) {
    I420Picture p = detail::rgbaToYCbCrPaddedWith(path, src, kTargetWidth, kTargetHeight);
    benchmark::DoNotOptimize(p.Y());
  }
}

// What the capture loop calls, through the path chosen for this machine.
void fast(benchmark::State& state, PixelOrder order, const std::vector<uint8_t>& (*frame)()) {
  const RGBAImageView src = view(frame(), order);
  for (auto _ : state) {
    I420Picture p = tavrin::video::rgbaToYCbCrPadded(src, kTargetWidth, kTargetHeight);
    benchmark::DoNotOptimize(p.Y());
  }
}

// libyuv into a reused buffer, plus the 8 black rows it leaves to us.
void anchor(benchmark::State& state, PixelOrder order) {
  const uint8_t* src = noiseFrame().data();
  std::vector<uint8_t> out(static_cast<size_t>(kTargetWidth) * kTargetHeight * 3 / 2);
  uint8_t* y = out.data();
  uint8_t* u = y + kTargetWidth * kTargetHeight;
  uint8_t* v = u + kTargetWidth / 2 * kTargetHeight / 2;
  auto convert = order == PixelOrder::RGBA ? libyuv::ABGRToI420 : libyuv::ARGBToI420;
  for (auto _ : state) {
    convert(src, kWidth * 4, y, kTargetWidth, u, kTargetWidth / 2, v, kTargetWidth / 2, kWidth,
            kHeight);
    std::memset(y + kTargetWidth * kHeight, 16, kTargetWidth * (kTargetHeight - kHeight));
    std::memset(u + kTargetWidth / 2 * kHeight / 2, 128,
                kTargetWidth / 2 * (kTargetHeight - kHeight) / 2);
    std::memset(v + kTargetWidth / 2 * kHeight / 2, 128,
                kTargetWidth / 2 * (kTargetHeight - kHeight) / 2);
    benchmark::DoNotOptimize(out.data());
  }
}

// Keeps each benchmark's real time per iteration for the ratios: the
// median over repetitions when there are several.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;  // in the benchmarks' unit (ms)
};

void printRatio(const RatioReporter& r, const char* label, const std::string& num,
                const std::string& den) {
  const double a = r.Median(num), b = r.Median(den);
  if (a > 0 && b > 0) std::printf("%-44s %6.3f ms / %6.3f ms = %5.2f\n", label, a, b, a / b);
}

const char* pathName(detail::ConvertPath path) {
  switch (path) {
    case detail::ConvertPath::Reference:
      return "reference";
    case detail::ConvertPath::Portable:
      return "portable";
    case detail::ConvertPath::AVX2:
      return "AVX2";
    case detail::ConvertPath::AVX512:
      return "AVX-512";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  using detail::ConvertPath;
  std::printf("fast path on this machine: %s\n", pathName(detail::fastestPath()));
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
  ms(benchmark::RegisterBenchmark("reference/RGBA", viaPath, ConvertPath::Reference,
                                  PixelOrder::RGBA));
  ms(benchmark::RegisterBenchmark("portable/RGBA", viaPath, ConvertPath::Portable,
                                  PixelOrder::RGBA));
  if (detail::pathAvailable(ConvertPath::AVX2)) {
    ms(benchmark::RegisterBenchmark("avx2/RGBA", viaPath, ConvertPath::AVX2, PixelOrder::RGBA));
    ms(benchmark::RegisterBenchmark("avx2/BGRX", viaPath, ConvertPath::AVX2, PixelOrder::BGRX));
  }
  ms(benchmark::RegisterBenchmark("fast/RGBA", fast, PixelOrder::RGBA, noiseFrame));
  ms(benchmark::RegisterBenchmark("fast/BGRX", fast, PixelOrder::BGRX, noiseFrame));
  ms(benchmark::RegisterBenchmark("fast/RGBA/all-ties", fast, PixelOrder::RGBA, tieFrame));
  ms(benchmark::RegisterBenchmark("libyuv/ABGRToI420", anchor, PixelOrder::RGBA));
  ms(benchmark::RegisterBenchmark("libyuv/ARGBToI420", anchor, PixelOrder::BGRX));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  printRatio(reporter, "fast RGBA / libyuv ABGRToI420 (goal <= 1.5)", "fast/RGBA",
             "libyuv/ABGRToI420");
  printRatio(reporter, "fast BGRX / libyuv ARGBToI420 (goal <= 1.5)", "fast/BGRX",
             "libyuv/ARGBToI420");
  printRatio(reporter, "AVX2 RGBA / libyuv ABGRToI420", "avx2/RGBA", "libyuv/ABGRToI420");
  printRatio(reporter, "AVX2 BGRX / libyuv ARGBToI420", "avx2/BGRX", "libyuv/ARGBToI420");
  printRatio(reporter, "fast all-ties / fast noise", "fast/RGBA/all-ties", "fast/RGBA");
  printRatio(reporter, "reference / fast", "reference/RGBA", "fast/RGBA");
  printRatio(reporter, "portable / fast", "portable/RGBA", "fast/RGBA");
  return 0;
}
