// One OpenH264 encoder instance: fixed real-time camera settings, quality
// rate control, 30 frames per second, a bitrate and a size rounded up to
// multiples of 16. It turns one I420 picture at a time into one H.264
// access unit (the frame's NAL units with their start codes).
//
// The library's quality rate control gives each picture the bit rate
// divided by the frame rate it was told, whatever the pictures' time
// stamps say: a caller that delivers fewer pictures a second than 30 must
// say so (SetFrameRate) before the first one, or it gets that fraction of
// its bit rate.
//
// Every call may come from any thread (the capture loop encodes while a
// stop closes, or a sender changes the bit rate); a mutex serialises them,
// so the library never sees one instance from two threads at once. The library must have been bound (OpenH264::Open)
// before an encoder is created.
#pragma once

#include <wels/codec_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

  // The size pictures must have now (Resize changes it).
  int32_t Width() const { return width_.load(); }
  int32_t Height() const { return height_.load(); }
  // Frames the library has accepted so far.
  int64_t FrameIndex() const;

  // How many pictures a second the caller hands over (the library takes 1
  // to 30; more counts as 30). Rate control budgets every picture from it,
  // the first one included, so it belongs before the first picture: set
  // after it, the start of a busy stream can lock into skipped frames at
  // the coarsest quality for seconds. A closed encoder, or a rate below 1,
  // is an error and the library is not called.
  Error SetFrameRate(int framesPerSecond);

  // The bit rate to spend from the next picture on, in bits per second,
  // for a sender that learns what the path carries. Rate control meets a
  // lower rate at once and climbs to a higher one within about a second. A
  // closed encoder, or a rate outside 1 .. 2^31-1, is an error and the
  // library is not called.
  Error SetBitrate(int64_t bitsPerSecond);

  // A new picture size (rounded up to multiples of 16) and bit rate, from
  // the next picture on, which is an IDR of that size; the frame rate and
  // the other settings stay. For a sender whose path no longer carries
  // the whole picture at a usable frame rate: at a few hundred kbit/s the
  // library sends a 1080p desktop that moves as a frame every second or
  // two. A closed encoder, or a size or rate the library cannot take, is
  // an error and the size stays.
  Error Resize(int64_t width, int64_t height, int64_t bitsPerSecond);

  // The access unit for one picture, or no bytes when the library skipped
  // the frame or produced nothing. The picture must hold at least
  // Width() x Height() luma samples and (Width()/2) x (Height()/2) samples
  // per chroma plane at its strides; a smaller picture, an empty plane or a
  // closed encoder is an error, and the library is not called.
  //
  // capturedAt is the instant the picture shows: it is stamped with the
  // milliseconds since the first picture's instant (never earlier than the
  // picture before it). Without an instant a picture is stamped one frame
  // interval of the frame rate (1000 / rate ms, truncated) after the one
  // before, the first at 0. An encoder is fed one way or the other.
  Result<std::vector<uint8_t>> Encode(const I420View& picture, SteadyTime capturedAt);
  Result<std::vector<uint8_t>> Encode(const I420Picture& picture, SteadyTime capturedAt) {
    return Encode(I420View::Of(picture), capturedAt);
  }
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
  // Called with mu_ held.
  Result<std::vector<uint8_t>> encodeLocked(const I420View& picture, std::optional<SteadyTime> capturedAt);
  // The picture's time stamp in milliseconds.
  int64_t stampLocked(std::optional<SteadyTime> capturedAt) const;

  ISVCEncoder* encoder_;  // null once closed
  std::atomic<int32_t> width_;   // written under mu_, read without it
  std::atomic<int32_t> height_;
  int64_t frameIndex_ = 0;
  int frameRate_;                     // as the library was last told
  int64_t lastStamp_ = -1;            // of the last accepted picture, ms; -1 before the first
  std::optional<SteadyTime> origin_;  // the instant of the first picture accepted with one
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
