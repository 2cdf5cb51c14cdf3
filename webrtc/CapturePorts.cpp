#include "webrtc/CapturePorts.h"

#include <algorithm>

#include "common/Log.h"
#include "common/Str.h"

namespace tavrin::webrtc {

H264FrameEncoder::H264FrameEncoder(std::shared_ptr<video::H264Encoder> encoder, TargetRate target,
                                   TargetRate pathLimited)
    : encoder_(std::move(encoder)),
      target_(std::move(target)),
      pathLimited_(std::move(pathLimited)),
      width_(encoder_->Width()),
      height_(encoder_->Height()),
      scale_(width_, height_) {}

void H264FrameEncoder::followTarget() {
  if (!target_) return;
  const std::optional<int64_t> t = target_();
  if (!t || *t == applied_) return;
  // Every report nudges the estimate; the library's rate control needs
  // no news of a percent or two.
  const int64_t step = *t > applied_ ? *t - applied_ : applied_ - *t;
  if (applied_ != 0 && step * 33 < applied_) return;
  if (encoder_->SetBitrate(*t)) return;
  applied_ = *t;
  // A line per fifth up or down: the rate a session settles at shows in
  // its log without a line per report.
  const int64_t moved = applied_ > logged_ ? applied_ - logged_ : logged_ - applied_;
  if (logged_ == 0 || moved * 5 >= logged_) {
    logged_ = applied_;
    Log(Cat("[WebRTC] Encoder bit rate follows the path estimate: ", applied_ / 1000, " kbps"));
  }
}

namespace {
// The span over which the encoder's output is set against its rate.
constexpr Nanoseconds kFillWindow = std::chrono::seconds(2);
}  // namespace

Result<std::vector<uint8_t>> H264FrameEncoder::Encode(const video::I420Picture& picture, SteadyTime sampledAt) {
  followTarget();
  Result<std::vector<uint8_t>> out = encoder_->Encode(picture, sampledAt);
  if (out) {
    sent_.emplace_back(sampledAt, out.value().size());
    sentBytes_ += out.value().size();
  }
  return out;
}

std::pair<int32_t, int32_t> H264FrameEncoder::FollowPath(SteadyTime now) {
  followTarget();
  while (!sent_.empty() && now - sent_.front().first > kFillWindow) {
    sentBytes_ -= sent_.front().second;
    sent_.pop_front();
  }
  const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(kFillWindow).count();
  const int used = applied_ > 0 ? static_cast<int>(std::min<int64_t>(
                                       static_cast<int64_t>(sentBytes_) * 8 * 1000 * 100 / (applied_ * windowMs), 1000))
                                 : 0;
  const int pictures = static_cast<int>(sent_.size() * 1000 / static_cast<size_t>(windowMs));
  const bool half = scale_.Halved(PathLimitedRate(), used, pictures, now);
  if (half != halved_ && applied_ != 0) {
    const int32_t w = half ? static_cast<int32_t>(video::AlignTo16((width_ + 1) / 2)) : width_;
    const int32_t h = half ? static_cast<int32_t>(video::AlignTo16((height_ + 1) / 2)) : height_;
    if (Error err = encoder_->Resize(w, h, applied_)) {
      // Closed meanwhile, or refused: the size stays, and so does the
      // decision until the scale changes its mind.
      return {encoder_->Width(), encoder_->Height()};
    }
    halved_ = half;
    Log(Cat("[WebRTC] Picture size follows the path estimate: ", w, "x", h, " (", applied_ / 1000, " kbps, ", used,
            " % of it sent)"));
  }
  return {encoder_->Width(), encoder_->Height()};
}

}  // namespace tavrin::webrtc
