// Capture of a whole 1920x1080 screen: a view of the frame through MIT-SHM
// (goal: under 0.5 ms a frame) and through the plain GetImage fallback;
// the same with a copy into a reused image, and into a new image per frame;
// and the bare copy of one frame's bytes in memory, for scale.
//
// Times are wall-clock: the X server does half of the work in its own
// process, which the CPU time of this one does not show.
//
// Uses the X server of $DISPLAY when set (it must be 1920x1080 or larger);
// otherwise starts a private Xvfb with a patterned 1920x1080x24 screen.
//
//   capture_bench [--benchmark_min_time=2] [--benchmark_repetitions=5 ...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ScreenHelpers.h"
#include "XvfbServer.h"
#include "platform/ScreenCapture.h"

namespace {

using tavrin::platform::CaptureOptions;
using tavrin::platform::Image;
using tavrin::platform::Rect;
using tavrin::platform::ScreenCapturer;

constexpr Rect kScreen{0, 0, 1920, 1080};

std::string& displayName() {
  static std::string name;
  return name;
}

std::unique_ptr<ScreenCapturer> open(bool sharedMemory, benchmark::State& state) {
  CaptureOptions options;
  options.display = displayName();
  options.sharedMemory = sharedMemory;
  auto capturer = ScreenCapturer::Create(options);
  if (!capturer) {
    state.SkipWithError(capturer.error().Message().c_str());
    return nullptr;
  }
  return std::move(capturer.value());
}

void captureView(benchmark::State& state, bool sharedMemory) {
  auto capturer = open(sharedMemory, state);
  if (!capturer) return;
  for (auto _ : state) {
    auto view = capturer->CaptureView(kScreen);
    if (!view) {
      state.SkipWithError(view.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(view->data);
  }
  state.SetLabel(std::string(capturer->Method()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kScreen.width * kScreen.height * 4);
}

void BM_CaptureView_SHM(benchmark::State& state) { captureView(state, true); }
void BM_CaptureView_GetImage(benchmark::State& state) { captureView(state, false); }

// CaptureInto copies the view into an image reused from frame to frame.
void BM_CaptureInto_SHM(benchmark::State& state) {
  auto capturer = open(true, state);
  if (!capturer) return;
  Image image;
  for (auto _ : state) {
    if (tavrin::Error err = capturer->CaptureInto(kScreen, image)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.SetLabel(std::string(capturer->Method()));
}

// Capture() makes a new 8 MB image each frame: the allocation and its page
// faults come on top of the capture.
void BM_Capture_SHM_NewImage(benchmark::State& state) {
  auto capturer = open(true, state);
  if (!capturer) return;
  for (auto _ : state) {
    auto image = capturer->Capture(kScreen);
    if (!image) {
      state.SkipWithError(image.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->pixels.data());
  }
  state.SetLabel(std::string(capturer->Method()));
}

// One frame's bytes copied once in memory: the server's copy into the
// segment is one of these, and CaptureInto adds a second.
void BM_CopyOneFrame(benchmark::State& state) {
  const size_t size = static_cast<size_t>(kScreen.width) * kScreen.height * 4;
  std::vector<uint8_t> from(size, 1), to(size, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The machine is shared: with --benchmark_repetitions the fastest run is the
// figure least disturbed by other work.
double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

BENCHMARK(BM_CaptureView_SHM)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_CaptureView_GetImage)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_CaptureInto_SHM)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_Capture_SHM_NewImage)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_CopyOneFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::unique_ptr<tavrin::capturetest::XvfbServer> server;
  if (const char* env = std::getenv("DISPLAY"); env != nullptr && *env != '\0') {
    displayName() = env;
    std::printf("Capturing the X server of $DISPLAY=%s\n", env);
  } else {
    auto started = tavrin::capturetest::XvfbServer::Start({});
    if (!started) {
      std::fprintf(stderr, "cannot start Xvfb: %s\n", started.error().Message().c_str());
      return 1;
    }
    server = std::move(started.value());
    displayName() = server->DisplayName();
    if (tavrin::Error err = tavrin::capturetest::DrawPattern(displayName(), 1)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    std::printf("Capturing a private Xvfb at %s (1920x1080x24)\n", displayName().c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
