// The screen pipeline end to end: capture of display 0 (a zero-copy view),
// conversion to I420 of the encoder's size (1920x1080 gives 1920x1088) and
// H.264 encoding at the "medium" 1,500,000 bit/s, paced at 15 frames/s.
// Beside it, in the same run and on the same X server, the reference
// pipeline of GStreamer (kReferencePipeline), for a static desktop and for
// one with a window moving across it (pipeline/DesktopScene.h).
//
// The main figure is process CPU time per frame in the steady state, after
// one second of warm-up, so that neither side is charged its start-up or
// its first IDR frame:
// - ours: CPU of this process over the frames after the warm-up, divided
//   by their number;
// - GStreamer: gst-launch-1.0 runs twice, for warm-up + N seconds of frames
//   and for the warm-up alone (num-buffers), and the difference of their
//   CPU is divided by the difference of their frames. ximagesrc drops frames
//   when it falls behind, so a time window would not hold a known count.
// "incl. start-up" is a whole run's CPU over all its frames. The X server
// copies every frame in its own process: its CPU over the same frames is
// shown apart and added in "total incl. X". It includes serving the
// drawing of the moving picture, shown alone as "X server, no capture".
// Stage times are wall-clock milliseconds per frame and grow when the
// machine is busy; CPU times do so far less.
//
// Uses the X server of $DISPLAY when set; otherwise starts a private Xvfb
// (1920x1080x24). The reference needs gst-launch-1.0 with ximagesrc and
// openh264enc (Debian: gstreamer1.0-tools gstreamer1.0-plugins-base
// gstreamer1.0-plugins-bad gstreamer1.0-x); without them only our figures
// are printed. The exit status is 0 whether or not the goal is met.
//
//   pipeline_bench [--seconds=N (default 20)] [--quick (3 s)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "XvfbServer.h"
#include "common/Log.h"
#include "common/Str.h"
#include "pipeline/CPUTime.h"
#include "pipeline/ChildProcess.h"
#include "pipeline/DesktopScene.h"
#include "platform/ScreenCapture.h"
#include "video/Convert.h"
#include "video/H264Encoder.h"
#include "video/OpenH264Loader.h"

namespace {

using tavrin::Cat;
using tavrin::Error;
using tavrin::Result;
using tavrin::pipelinebench::ChildProcess;
using tavrin::pipelinebench::CPUMeter;
using Clock = std::chrono::steady_clock;

constexpr int kFrameRate = 15;
constexpr std::chrono::nanoseconds kFramePeriod{1'000'000'000 / kFrameRate};
constexpr int64_t kMediumBitrate = 1'500'000;
constexpr int kWarmupSeconds = 1;
constexpr int kBaselineSecondsMax = 5;
constexpr double kGoal = 0.5;
constexpr const char* kReferencePipeline =
    "ximagesrc use-damage=false ! video/x-raw,framerate=15/1 ! videoconvert ! video/x-raw,format=I420 ! "
    "openh264enc bitrate=1500000 ! fakesink";

class DiscardLog : public tavrin::LogSink {
 public:
  void WriteLine(std::string_view) override {}
};

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stage {
  std::vector<double> ms;  // one entry per measured frame

  double Mean() const {
    double sum = 0;
    for (double v : ms) sum += v;
    return ms.empty() ? 0 : sum / static_cast<double>(ms.size());
  }
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
  }
};

struct Figures {
  int frames = 0;                   // in the steady state
  double cpuMs = 0;                 // process CPU over those frames
  double xServerMs = std::nan("");  // X server CPU over those frames
  int wholeFrames = 0;              // of the whole run
  double wholeCpuMs = 0;            // process CPU of the whole run

  double CPUPerFrame() const { return frames > 0 ? cpuMs / frames : std::nan(""); }
  double XPerFrame() const { return frames > 0 ? xServerMs / frames : std::nan(""); }
  double WholePerFrame() const { return wholeFrames > 0 ? wholeCpuMs / wholeFrames : std::nan(""); }
};

struct OurFigures : Figures {
  Stage capture, convert, encode, frame;
  int late = 0;  // frames started more than half a period after their time
  int64_t bytes = 0;
  int emptyUnits = 0;  // frames the encoder's rate control skipped
  std::string captureMethod;
  int encodedWidth = 0, encodedHeight = 0;
};

struct ReferenceFigures : Figures {
  double longRunSeconds = 0;  // gst-launch-1.0's own "Execution ended after"
};

tavrin::video::PixelOrder videoOrder(tavrin::platform::PixelOrder order) {
  return order == tavrin::platform::PixelOrder::BGRX ? tavrin::video::PixelOrder::BGRX
                                                    : tavrin::video::PixelOrder::RGBA;
}

// Capture, conversion and encoding at 15 frames/s for warm-up + seconds. A
// late frame is not dropped: the next ones follow at once until the
// schedule is caught up, so the measured frames are always 15 x seconds.
Result<OurFigures> runOurs(const std::string& display, int seconds, CPUMeter& xServer) {
  OurFigures f;
  const double cpuAtStart = tavrin::pipelinebench::OwnCPUMs();
  tavrin::platform::CaptureOptions options;
  options.display = display;
  auto created = tavrin::platform::ScreenCapturer::Create(options);
  if (!created) return Error::Wrap("creating the capturer: ", created.error());
  std::unique_ptr<tavrin::platform::ScreenCapturer> capturer = std::move(created.value());
  auto bounds = capturer->DisplayBounds(0);
  if (!bounds) return Error::Wrap("bounds of display 0: ", bounds.error());
  const tavrin::platform::Rect rect = bounds.value();
  auto encoderOr =
      tavrin::video::NewH264EncoderWithTimeout(rect.width, rect.height, kMediumBitrate, std::chrono::seconds(10));
  if (!encoderOr) return Error::Wrap("creating the encoder: ", encoderOr.error());
  std::shared_ptr<tavrin::video::H264Encoder> encoder = encoderOr.value();
  f.encodedWidth = encoder->Width();
  f.encodedHeight = encoder->Height();

  const int warmupFrames = kWarmupSeconds * kFrameRate;
  const int totalFrames = warmupFrames + seconds * kFrameRate;
  double cpuAtWindow = 0;
  const auto start = Clock::now();
  for (int k = 0; k < totalFrames; ++k) {
    const auto due = start + k * kFramePeriod;
    if (Clock::now() > due + kFramePeriod / 2) ++f.late;
    std::this_thread::sleep_until(due);
    if (k == warmupFrames) {
      xServer.Start();
      cpuAtWindow = tavrin::pipelinebench::OwnCPUMs();
    }
    const auto t0 = Clock::now();
    auto view = capturer->CaptureView(rect);
    if (!view) return Error::Wrap("capture: ", view.error());
    const auto t1 = Clock::now();
    const tavrin::video::RGBAImageView rgba{view->data, static_cast<size_t>(view->stride), view->width, view->height,
                                            videoOrder(view->order)};
    const tavrin::video::I420Picture picture =
        tavrin::video::rgbaToYCbCrPadded(rgba, encoder->Width(), encoder->Height());
    const auto t2 = Clock::now();
    auto unit = encoder->Encode(picture);
    if (!unit) return Error::Wrap("encode: ", unit.error());
    const auto t3 = Clock::now();
    if (k < warmupFrames) continue;
    f.capture.ms.push_back(msBetween(t0, t1));
    f.convert.ms.push_back(msBetween(t1, t2));
    f.encode.ms.push_back(msBetween(t2, t3));
    f.frame.ms.push_back(msBetween(t0, t3));
    f.bytes += static_cast<int64_t>(unit->size());
    if (unit->empty()) ++f.emptyUnits;
  }
  f.cpuMs = tavrin::pipelinebench::OwnCPUMs() - cpuAtWindow;
  f.xServerMs = xServer.Stop();
  f.frames = totalFrames - warmupFrames;
  f.captureMethod = std::string(capturer->Method());
  encoder->Close();
  capturer.reset();
  f.wholeFrames = totalFrames;
  f.wholeCpuMs = tavrin::pipelinebench::OwnCPUMs() - cpuAtStart;
  return f;
}

// Whether gst-launch-1.0 and every element of the reference are there. The
// first call also builds GStreamer's plugin registry, which would otherwise
// be charged to the first measured run.
Error referenceAvailable() {
  for (const char* element : {"ximagesrc", "videoconvert", "openh264enc", "fakesink"}) {
    auto child = ChildProcess::Spawn({"gst-inspect-1.0", "--exists", element},
                                     tavrin::pipelinebench::EnvironmentWith("GST_DEBUG", "0"));
    if (!child) return child.error();
    const int status = child.value()->Wait(std::chrono::seconds(120));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Error::New("gst-inspect-1.0 is not installed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Error::New(Cat("GStreamer element ", element, " is missing"));
    }
  }
  return Error();
}

// "Execution ended after 0:00:21.071234567" in seconds, or 0.
double executionSeconds(const std::string& output) {
  const size_t at = output.find("Execution ended after ");
  if (at == std::string::npos) return 0;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(output.c_str() + at + 22, "%d:%d:%lf", &h, &m, &s) != 3) return 0;
  return h * 3600.0 + m * 60.0 + s;
}

struct GstRun {
  int frames = 0;
  double cpuMs = 0;
  double xServerMs = 0;
  double seconds = 0;
};

// One run of the reference until ximagesrc has delivered frames buffers.
Result<GstRun> runGst(const std::string& display, int frames, CPUMeter& xServer) {
  std::vector<std::string> args = {"gst-launch-1.0"};
  std::istringstream words(kReferencePipeline);
  for (std::string word; words >> word;) {
    args.push_back(word);
    if (word == "ximagesrc") args.push_back(Cat("num-buffers=", frames));
  }
  xServer.Start();
  auto child = ChildProcess::Spawn(args, tavrin::pipelinebench::EnvironmentWith("DISPLAY", display));
  if (!child) return child.error();
  rusage usage{};
  const int status = child.value()->Wait(std::chrono::seconds(frames / kFrameRate + 120), &usage);
  GstRun run;
  run.xServerMs = xServer.Stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New(Cat("gst-launch-1.0 failed (wait status ", status, "): ", child.value()->Output()));
  }
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  run.frames = frames;
  run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  run.seconds = executionSeconds(child.value()->Output());
  return run;
}

// The reference's steady state: a run of warm-up + seconds less a run of
// the warm-up alone, whose start-up, first IDR frame and shutdown cancel.
Result<ReferenceFigures> runReference(const std::string& display, int seconds, CPUMeter& xServer) {
  auto shortRun = runGst(display, kWarmupSeconds * kFrameRate, xServer);
  if (!shortRun) return shortRun.error();
  auto longRun = runGst(display, (kWarmupSeconds + seconds) * kFrameRate, xServer);
  if (!longRun) return longRun.error();
  ReferenceFigures f;
  f.frames = longRun->frames - shortRun->frames;
  f.cpuMs = longRun->cpuMs - shortRun->cpuMs;
  f.xServerMs = longRun->xServerMs - shortRun->xServerMs;
  f.wholeFrames = longRun->frames;
  f.wholeCpuMs = longRun->cpuMs;
  f.longRunSeconds = longRun->seconds;
  return f;
}

// The X server's CPU per frame time with the scene up and nothing capturing.
double baselinePerFrame(CPUMeter& xServer, int seconds) {
  xServer.Start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return xServer.Stop() / (seconds * kFrameRate);
}

// ---- Report ----------------------------------------------------------------

std::string fmt(double v) {
  if (std::isnan(v)) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

struct DesktopFigures {
  std::string desktop;
  OurFigures ours;
  std::optional<ReferenceFigures> reference;
  double baseline = std::nan("");

  double Ratio() const { return reference ? ours.CPUPerFrame() / reference->CPUPerFrame() : std::nan(""); }
  double TotalRatio() const {
    return reference ? (ours.CPUPerFrame() + ours.XPerFrame()) / (reference->CPUPerFrame() + reference->XPerFrame())
                     : std::nan("");
  }
};

const char* verdict(double ratio) {
  if (std::isnan(ratio)) return "no reference";
  return ratio <= kGoal ? "goal met" : "goal missed";
}

void printRow(const char* name, const Figures& f) {
  std::printf("  %-10s %13s %15s %10s %14s\n", name, fmt(f.CPUPerFrame()).c_str(), fmt(f.WholePerFrame()).c_str(),
              fmt(f.XPerFrame()).c_str(), fmt(f.CPUPerFrame() + f.XPerFrame()).c_str());
}

void printDesktop(const DesktopFigures& r) {
  const OurFigures& o = r.ours;
  std::printf("\n%s desktop: %d frames in the steady state (ms of CPU per frame)\n", r.desktop.c_str(), o.frames);
  std::printf("  %-10s %13s %15s %10s %14s\n", "", "process CPU", "incl. start-up", "X server", "total incl. X");
  printRow("ours", o);
  if (r.reference) printRow("GStreamer", *r.reference);
  std::printf("  X server with the picture up and no capture: %s ms per frame time\n", fmt(r.baseline).c_str());
  if (r.reference) {
    std::printf("  ratio ours/GStreamer: %s (goal at most %.1f: %s); incl. X server: %s\n", fmt(r.Ratio()).c_str(),
                kGoal, verdict(r.Ratio()), fmt(r.TotalRatio()).c_str());
    const double due = static_cast<double>(r.reference->wholeFrames) / kFrameRate;
    if (r.reference->longRunSeconds > due + 0.5) {
      std::printf("  note: GStreamer took %.1f s for %.0f s of frames; ximagesrc skipped frame times to catch up\n",
                  r.reference->longRunSeconds, due);
    }
  }
  std::printf("  ours per stage, wall ms per frame (mean / median / 95th percentile):\n");
  const std::pair<const char*, const Stage*> stages[] = {
      {"capture", &o.capture}, {"convert", &o.convert}, {"encode", &o.encode}, {"all three", &o.frame}};
  for (const auto& [name, stage] : stages) {
    std::printf("    %-9s %7s / %7s / %7s\n", name, fmt(stage->Mean()).c_str(), fmt(stage->Percentile(0.5)).c_str(),
                fmt(stage->Percentile(0.95)).c_str());
  }
  std::printf("  ours: %s capture, %dx%d encoded, %.1f kB per frame, %d late; rate control skipped %d of %d frames\n",
              o.captureMethod.c_str(), o.encodedWidth, o.encodedHeight,
              o.frames > 0 ? static_cast<double>(o.bytes) / 1000.0 / o.frames : 0.0, o.late, o.emptyUnits, o.frames);
}

void printSummary(const std::vector<DesktopFigures>& results) {
  std::printf("\nSummary: process CPU ms per frame, goal ours/GStreamer at most %.1f\n", kGoal);
  std::printf("  %-8s %7s %10s %7s %9s %12s %8s  %s\n", "desktop", "ours", "GStreamer", "ratio", "ours+X",
              "GStreamer+X", "ratio+X", "verdict");
  for (const DesktopFigures& r : results) {
    const OurFigures& o = r.ours;
    const double g = r.reference ? r.reference->CPUPerFrame() : std::nan("");
    const double gx = r.reference ? r.reference->CPUPerFrame() + r.reference->XPerFrame() : std::nan("");
    std::printf("  %-8s %7s %10s %7s %9s %12s %8s  %s\n", r.desktop.c_str(), fmt(o.CPUPerFrame()).c_str(),
                fmt(g).c_str(), fmt(r.Ratio()).c_str(), fmt(o.CPUPerFrame() + o.XPerFrame()).c_str(), fmt(gx).c_str(),
                fmt(r.TotalRatio()).c_str(), verdict(r.Ratio()));
  }
}

// ---- Main ------------------------------------------------------------------

struct Options {
  int seconds = 20;
  std::string scene;  // set in the scene process only
  std::string display;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  const std::string_view sceneFlag = tavrin::pipelinebench::kSceneFlag;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      o.seconds = 3;
    } else if (arg.starts_with("--seconds=")) {
      const std::string_view v = arg.substr(10);
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), o.seconds);
      if (ec != std::errc() || p != v.data() + v.size() || o.seconds < 1 || o.seconds > 3600) return std::nullopt;
    } else if (arg.starts_with(sceneFlag)) {
      o.scene = arg.substr(sceneFlag.size());
    } else if (arg.starts_with("--display=")) {
      o.display = arg.substr(10);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

int run(const Options& options) {
  // The helper's log lines (library search, encoder creation) are not
  // figures.
  tavrin::logging::SetSink(std::make_shared<DiscardLog>());
  std::unique_ptr<tavrin::capturetest::XvfbServer> server;
  std::string display;
  if (const char* env = std::getenv("DISPLAY"); env != nullptr && *env != '\0') {
    display = env;
  } else {
    auto started = tavrin::capturetest::XvfbServer::Start({});
    if (!started) {
      std::fprintf(stderr, "cannot start Xvfb: %s\n", started.error().Message().c_str());
      return 1;
    }
    server = std::move(started.value());
    display = server->DisplayName();
  }
  const std::optional<pid_t> xPID = tavrin::pipelinebench::XServerPID(display);
  CPUMeter xServer(xPID);
  std::printf("Pipeline benchmark on %s (%s, X server pid %s): %d frames/s, %d s measured after %d s of warm-up\n",
              display.c_str(), server ? "private Xvfb 1920x1080x24" : "$DISPLAY",
              xPID ? std::to_string(*xPID).c_str() : "unknown", kFrameRate, options.seconds, kWarmupSeconds);
  std::printf("Load average at start: %s (%ld CPUs online)\n", tavrin::pipelinebench::LoadAverage().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));

  tavrin::video::OpenH264Loader loader;
  if (Error err = loader.Load()) {
    std::fprintf(stderr, "OpenH264: %s\n", err.Message().c_str());
    return 1;
  }
  const Error referenceErr = referenceAvailable();
  if (referenceErr) {
    std::printf("Reference left out: %s\n", referenceErr.Message().c_str());
  } else {
    std::printf("Reference: gst-launch-1.0 %s\n", kReferencePipeline);
  }
  std::fflush(stdout);

  std::vector<DesktopFigures> results;
  for (const char* desktop : {"static", "moving"}) {
    auto scene = tavrin::pipelinebench::StartScene(desktop, display);
    if (!scene) {
      std::fprintf(stderr, "%s\n", scene.error().Message().c_str());
      return 1;
    }
    DesktopFigures r;
    r.desktop = desktop;
    r.baseline = baselinePerFrame(xServer, std::min(options.seconds, kBaselineSecondsMax));
    auto ours = runOurs(display, options.seconds, xServer);
    if (!ours) {
      std::fprintf(stderr, "our pipeline: %s\n", ours.error().Message().c_str());
      return 1;
    }
    r.ours = std::move(ours.value());
    if (!referenceErr) {
      auto reference = runReference(display, options.seconds, xServer);
      if (reference) {
        r.reference = std::move(reference.value());
      } else {
        std::printf("Reference failed on the %s desktop: %s\n", desktop, reference.error().Message().c_str());
      }
    }
    scene.value().reset();  // stops the animation
    printDesktop(r);
    std::fflush(stdout);
    results.push_back(std::move(r));
  }
  printSummary(results);
  std::printf("Load average at end: %s\n", tavrin::pipelinebench::LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--seconds=N (1..3600, default 20) | --quick (3 s)]\n", argv[0]);
    return 2;
  }
  if (!options->scene.empty()) return tavrin::pipelinebench::RunScene(options->scene, options->display);
  return run(*options);
}
