// One OpenH264 encoder instance: fixed real-time camera settings, quality
// rate control, 30 frames per second, a bitrate and a size rounded up to
// multiples of 16. It turns one I420 picture at a time into one H.264
// access unit (the frame's NAL units with their start codes).
//
// Encode and Close may be called from different threads; a mutex
// serialises them, so the library never sees one instance from two
// threads at once. The library must have been bound (OpenH264::Open)
// before an encoder is created.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Result.h"
#include "common/Time.h"
#include "video/I420Picture.h"
#include "video/I420View.h"

namespace tavrin::video {

class H264Encoder {
 public:
  H264Encoder(ISVCEncoder* encoder, int32_t width, int32_t height);
  // Does not release the library instance: Close does. An encoder whose
  // creation outlived its caller's time limit is dropped unclosed, and its
  // instance stays allocated for the life of the process.
  ~H264Encoder() = default;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // Frames the library has accepted so far; the next frame's time stamp is
  // FrameIndex() * 33 ms.
  int64_t FrameIndex() const;

  // The access unit for one picture, or no bytes when the library skipped
  // the frame or produced nothing. The picture must hold at least
  // Width() x Height() luma samples and (Width()/2) x (Height()/2) samples
  // per chroma plane at its strides; a smaller picture, an empty plane or a
  // closed encoder is an error, and the library is not called.
  Result<std::vector<uint8_t>> Encode(const I420View& picture);
  Result<std::vector<uint8_t>> Encode(const I420Picture& picture) { return Encode(I420View::Of(picture)); }

  // Makes the library encode the next picture as an IDR (with SPS and
  // PPS), for a viewer that asked for a new picture. A closed encoder is
  // an error, and the library is not called.
  Error ForceIntraFrame();

  // Releases the library instance; later calls do nothing.
  void Close();

 private:
  Error checkPicture(const I420View& picture) const;

  ISVCEncoder* encoder_;  // null once closed
  const int32_t width_;
  const int32_t height_;
  int64_t frameIndex_ = 0;
  mutable std::mutex mu_;
};

// val itself when a multiple of 16, else the next multiple above (with
// division truncating toward zero, as for every integer here).
int64_t AlignTo16(int64_t val);

// Creates an encoder on a task of its own and waits for it at most timeout.
// A task that finishes later still ends normally; its encoder is dropped
// unclosed, and a library call that never returns keeps its task forever.
Result<std::shared_ptr<H264Encoder>> NewH264EncoderWithTimeout(int64_t width, int64_t height, int64_t bitrate,
                                                               Nanoseconds timeout);

// The synchronous creation the task runs.
Result<std::shared_ptr<H264Encoder>> NewH264EncoderInternal(int64_t width, int64_t height, int64_t bitrate);

}  // namespace tavrin::video
