#include "webrtc/CapturePorts.h"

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

std::pair<int32_t, int32_t> H264FrameEncoder::FollowPath(SteadyTime now) {
  followTarget();
  const bool half = scale_.Halved(PathLimitedRate(), now);
  if (half != halved_ && applied_ != 0) {
    const int32_t w = half ? static_cast<int32_t>(video::AlignTo16((width_ + 1) / 2)) : width_;
    const int32_t h = half ? static_cast<int32_t>(video::AlignTo16((height_ + 1) / 2)) : height_;
    if (Error err = encoder_->Resize(w, h, applied_)) {
      // Closed meanwhile, or refused: the size stays, and so does the
      // decision until the scale changes its mind.
      return {encoder_->Width(), encoder_->Height()};
    }
    halved_ = half;
    Log(Cat("[WebRTC] Picture size follows the path estimate: ", w, "x", h));
  }
  return {encoder_->Width(), encoder_->Height()};
}

}  // namespace tavrin::webrtc
