#include "webrtc/CaptureLoop.h"

#include <algorithm>
#include <exception>

#include "common/Log.h"
#include "common/LogLimiter.h"
#include "common/Str.h"
#include "video/Convert.h"
#include "video/Halve.h"
#include "webrtc/ScreenChange.h"
#include "video/H264Parameters.h"

namespace tavrin::webrtc {

namespace {

video::RGBAImageView viewOf(const platform::ImageView& img) {
  video::RGBAImageView view;
  view.data = img.data;
  view.stride = static_cast<size_t>(std::max(img.stride, 0));
  view.width = img.width;
  view.height = img.height;
  view.order = img.order == platform::PixelOrder::BGRX ? video::PixelOrder::BGRX : video::PixelOrder::RGBA;
  return view;
}

// The display's size as the viewer should see it: the picture the encoder
// works on is padded to whole macroblocks, and a display larger than the
// encoder is cut off. Cropping counts in pairs of samples in 4:2:0.
int croppedSize(int screen, int encoder) {
  const int visible = std::clamp(screen, 2, encoder);
  return std::min(encoder, visible + (visible & 1));
}

}  // namespace

std::optional<SteadyTime> SteadyFrameTicker::Wait(const OneShot& stop) {
  for (;;) {
    if (stop.WaitUntil(schedule_.Next())) return std::nullopt;
    if (schedule_.Consume(SteadyClock::now())) return schedule_.Next() - period_;
  }
}

bool CaptureRetry::Due(SteadyTime now) const { return now >= retryAt_; }

void CaptureRetry::Failed(SteadyTime now) {
  retryAt_ = now + pause_;
  pause_ = pause_ == Nanoseconds::zero() ? kFirstPause : std::min(pause_ * 2, kMaxPause);
}

void CaptureRetry::Succeeded() {
  retryAt_ = SteadyTime::min();
  pause_ = Nanoseconds::zero();
}

Nanoseconds FrameDuration(int fps) { return Nanoseconds(1'000'000'000LL / std::max(fps, 1)); }

CaptureStart PrepareCapture(const CaptureLoopParts& parts) {
  CaptureStart start;
  start.screenWidth = parts.encoder->Width();
  start.screenHeight = parts.encoder->Height();

  // Display 0 is measured once; the loop keeps that rectangle for its life.
  Result<std::unique_ptr<platform::ScreenCapturer>> capturer = parts.makeCapturer();
  if (!capturer) {
    start.measureFailure = capturer.error().Message();
  } else {
    try {
      Result<platform::Rect> measured = capturer.value()->DisplayBounds(0);
      if (measured) {
        start.bounds = measured.value();
        start.screenWidth = start.bounds.width;
        start.screenHeight = start.bounds.height;
      } else {
        start.measureFailure = measured.error().Message();
      }
    } catch (const std::exception& e) {
      start.measureFailure = e.what();
    } catch (...) {
      start.measureFailure = "unknown failure";
    }
  }
  if (start.bounds.width <= 0 || start.bounds.height <= 0) {
    start.bounds = platform::Rect{std::min(0, start.screenWidth), std::min(0, start.screenHeight),
                                  std::abs(start.screenWidth), std::abs(start.screenHeight)};
  }
  if (!capturer) {
    start.openError = capturer.error();
    return start;
  }
  start.screen = std::move(capturer.value());

  // One capture and conversion ahead of the first tick: the first of each
  // attaches shared memory and touches megabytes of fresh pages, 40 to
  // 100 ms on a busy machine that the viewer's first picture would wait
  // for. A failure here is left to the first tick, which reports it.
  Result<platform::ImageView> img = start.screen->CaptureView(start.bounds);
  if (img) {
    const video::RGBAImageView view = viewOf(img.value());
    start.change.Changed(view);
    video::rgbaToYCbCrPaddedInto(view, parts.encoder->Width(), parts.encoder->Height(), start.picture);
  }
  return start;
}

void RunCaptureLoop(const CaptureLoopParts& parts, int fps) { RunCaptureLoop(parts, fps, PrepareCapture(parts)); }

void RunCaptureLoop(const CaptureLoopParts& parts, int fps, CaptureStart start) {
  const Nanoseconds frameDuration = FrameDuration(fps);
  std::unique_ptr<FrameTicker> ticker = parts.makeTicker(frameDuration);

  const int encoderWidth = parts.encoder->Width();
  const int encoderHeight = parts.encoder->Height();
  const int screenWidth = start.screenWidth;
  const int screenHeight = start.screenHeight;
  const platform::Rect bounds = start.bounds;
  if (!start.measureFailure.empty()) {
    Log(Cat("[WebRTC] Failed to get display bounds: ", start.measureFailure, ", using encoder dimensions"));
  }
  const bool needsPadding = encoderWidth != screenWidth || encoderHeight != screenHeight;
  const int visibleWidth = croppedSize(screenWidth, encoderWidth);
  const int visibleHeight = croppedSize(screenHeight, encoderHeight);
  Log(Cat("Starting screen capture: screen=", screenWidth, "x", screenHeight, ", encoder=", encoderWidth, "x",
          encoderHeight, ", padding=", needsPadding, " @ ", fps, " fps"));
  // Rate control gives every picture, the first included, the bit rate
  // divided by the frame rate it knows of: left at the encoder's own 30, a
  // 15 frames/s session would send half the rate it asked for.
  if (Error err = parts.encoder->SetFrameRate(fps)) {
    Log(Cat("[WebRTC] Failed to set the encoder's frame rate: ", err));
  }

  video::I420Picture ycbcr = std::move(start.picture);
  video::I420Picture half;  // while the path is too thin for the whole picture
  std::pair<int32_t, int32_t> encodedSize{encoderWidth, encoderHeight};
  std::unique_ptr<platform::ScreenCapturer> screen = std::move(start.screen);
  Error openError = std::move(start.openError);
  CaptureRetry retry;
  ScreenChange change = std::move(start.change);
  bool sentAny = false;
  SteadyTime lastSent{};  // tick of the last frame encoded and written
  // A failure that persists (an encoder that refuses every picture) would
  // write a line per tick for as long as the session lasts; the log is
  // shared by every helper on the machine. Counted on the ticks' instants.
  SteadyTime now = SteadyClock::now();
  LogLimiter failures("", Cat("capture loop failures of session ", parts.sessionID), {}, [&now] { return now; });
  for (;;) {
    const std::optional<SteadyTime> tick = ticker->Wait(*parts.cancelled);
    if (!tick) {
      failures.Flush();
      Log(Cat("Screen capture stopped for session ", parts.sessionID));
      ticker->Stop();
      return;
    }
    if (!parts.active->load(std::memory_order_acquire)) {
      failures.Flush();
      ticker->Stop();
      return;
    }
    now = *tick;
    failures.FlushIfDue();

    // A capturer that failed is dropped (its connection may be gone: an X
    // server that restarted, a display that went away) and made again,
    // after a pause that grows while the failures go on.
    if (!retry.Due(*tick)) continue;
    if (!screen) {
      Result<std::unique_ptr<platform::ScreenCapturer>> reopened = parts.makeCapturer();
      if (reopened) {
        screen = std::move(reopened.value());
      } else {
        openError = reopened.error();
      }
    }
    Result<platform::ImageView> img = screen ? screen->CaptureView(bounds) : Result<platform::ImageView>(openError);
    if (!img) {
      failures.Write(Cat("Failed to capture screen: ", img.error()));
      screen.reset();
      retry.Failed(*tick);
      continue;
    }
    retry.Succeeded();

    // A still screen is not encoded again at every tick; a repeat now and
    // then keeps the viewer from taking the stream for dead (and lets rate
    // control refine the picture). A key-frame request is always answered.
    const video::RGBAImageView view = viewOf(img.value());
    const bool changed = change.Changed(view);
    const bool keyframeDue = parts.keyframes != nullptr && parts.keyframes->Due();
    // A new size starts with an IDR the viewer needs now, still screen or not.
    const std::pair<int32_t, int32_t> size = parts.encoder->FollowPath(*tick);
    const bool resized = size != encodedSize;
    if (!changed && !keyframeDue && !resized && sentAny && *tick - lastSent < kStillRepeat) continue;

    // Into the one picture of the loop (the encoder copies what it needs).
    // Always the encoder's size: the capture may be smaller than the
    // rectangle asked for (clipped to a screen smaller than the encoder when
    // the display could not be measured), and the encoder takes no other.
    // An unchanged screen is already there: every changed picture is
    // converted, so a repeat or a key frame of a still screen skips it.
    if (changed) video::rgbaToYCbCrPaddedInto(view, encoderWidth, encoderHeight, ycbcr);

    const bool forced = parts.keyframes != nullptr && parts.keyframes->TakeDue();
    if (forced) {
      if (Error err = parts.encoder->ForceIntraFrame()) failures.Write(Cat("Failed to force a key frame: ", err));
    }
    // A thin path gets half the picture, made from the whole one.
    const bool halved = size != std::make_pair(encoderWidth, encoderHeight);
    if (halved) video::HalveInto(ycbcr, size.first, size.second, half);
    Result<std::vector<uint8_t>> data = parts.encoder->Encode(halved ? half : ycbcr, *tick);
    if (!data) {
      failures.Write(Cat("Failed to encode frame: ", data.error()));
      change.Forget();
      continue;
    }
    if (data.value().empty()) {  // a skipped frame: the change has not been sent
      change.Forget();
      continue;
    }
    lastSent = *tick;
    sentAny = true;
    encodedSize = size;
    if (forced) {
      if (const std::optional<int64_t> rate = parts.encoder->PathLimitedRate(); rate && *rate > 0) {
        parts.keyframes->Spend(std::chrono::duration_cast<Nanoseconds>(
            std::chrono::duration<double>(static_cast<double>(data.value().size()) * 8 / static_cast<double>(*rate))));
      }
    }

    // Colours as converted (BT.601, limited range) and the display's own size.
    video::SignalColourAndCropping(data.value(), halved ? croppedSize((screenWidth + 1) / 2, size.first) : visibleWidth,
                                   halved ? croppedSize((screenHeight + 1) / 2, size.second) : visibleHeight);
    if (Error err = parts.writer->Write(data.value(), *tick)) {
      failures.Write(Cat("Failed to write sample: ", err));
    }
  }
}

}  // namespace tavrin::webrtc
