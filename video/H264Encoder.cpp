#include "video/H264Encoder.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "common/DetachedTask.h"
#include "common/GoFormat.h"
#include "common/Log.h"
#include "common/Mailbox.h"
#include "common/Str.h"
#include "video/OpenH264.h"

namespace tavrin::video {

namespace {

// What the library is initialised with, and the most it accepts later.
constexpr int kFrameRate = 30;
// The largest side the library takes (its level limits stop well before).
constexpr int64_t kMaxSide = 8192;

// What the creation task hands to the waiting caller.
struct CreationResult {
  std::shared_ptr<H264Encoder> encoder;
  Error err;
};

std::string formatFPS(float fps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(fps));
  return buf;
}

// Bytes a plane must span for rows x cols samples at the given stride.
int64_t planeExtent(int64_t rows, int64_t cols, int64_t stride) {
  if (rows <= 0 || cols <= 0) return 0;
  return (rows - 1) * stride + cols;
}

}  // namespace

int64_t AlignTo16(int64_t val) {
  if (val % 16 == 0) return val;
  return (val / 16 + 1) * 16;
}

H264Encoder::H264Encoder(ISVCEncoder* encoder, int32_t width, int32_t height)
    : encoder_(encoder), width_(width), height_(height), frameRate_(kFrameRate) {}

int64_t H264Encoder::FrameIndex() const {
  std::lock_guard lock(mu_);
  return frameIndex_;
}

Error H264Encoder::checkPicture(const I420View& p) const {
  if (p.y.empty() || p.cb.empty() || p.cr.empty()) return Error::New("picture has an empty plane");
  const int32_t width = width_.load(), height = height_.load();
  const int64_t cw = width / 2;
  const int64_t ch = height / 2;
  const bool fits = p.width >= width && p.height >= height && p.yStride >= width && p.cStride >= cw &&
                    static_cast<int64_t>(p.y.size()) >= planeExtent(height, width, p.yStride) &&
                    static_cast<int64_t>(p.cb.size()) >= planeExtent(ch, cw, p.cStride) &&
                    static_cast<int64_t>(p.cr.size()) >= planeExtent(ch, cw, p.cStride);
  if (!fits) {
    return Error::New(
        Cat("picture of ", p.width, "x", p.height, " is smaller than the encoder's ", width, "x", height));
  }
  return Error();
}

Error H264Encoder::SetFrameRate(int framesPerSecond) {
  std::lock_guard lock(mu_);
  if (encoder_ == nullptr) return Error::New("encoder is closed");
  if (framesPerSecond < 1) return Error::New(Cat("frame rate ", framesPerSecond, " is below 1"));
  // Kept as the library keeps it, so that stamps without an instant follow
  // the rate it budgets for.
  const int rate = std::min(framesPerSecond, kFrameRate);
  float value = static_cast<float>(rate);
  const int rc = encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &value);
  if (rc != 0) return Error::New(Cat("set frame rate failed: ", rc));
  frameRate_ = rate;
  Log(Cat("[H264Encoder] Frame rate set to ", rate, " fps"));
  return Error();
}

Error H264Encoder::SetBitrate(int64_t bitsPerSecond) {
  std::lock_guard lock(mu_);
  if (encoder_ == nullptr) return Error::New("encoder is closed");
  if (bitsPerSecond < 1 || bitsPerSecond > std::numeric_limits<int32_t>::max()) {
    return Error::New(Cat("bitrate ", bitsPerSecond, " is out of range"));
  }
  // The whole stream's rate: with the one spatial layer of this set-up the
  // library hands all of it to that layer (and raises its maximum to match).
  SBitrateInfo info{};
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = static_cast<int>(bitsPerSecond);
  const int rc = encoder_->SetOption(ENCODER_OPTION_BITRATE, &info);
  if (rc != 0) return Error::New(Cat("set bitrate failed: ", rc));
  return Error();
}

Error H264Encoder::Resize(int64_t width, int64_t height, int64_t bitsPerSecond) {
  std::lock_guard lock(mu_);
  if (encoder_ == nullptr) return Error::New("encoder is closed");
  if (width < 16 || height < 16 || width > kMaxSide || height > kMaxSide) {
    return Error::New(Cat("size ", width, "x", height, " is out of range"));
  }
  if (bitsPerSecond < 1 || bitsPerSecond > std::numeric_limits<int32_t>::max()) {
    return Error::New(Cat("bitrate ", bitsPerSecond, " is out of range"));
  }
  // The library starts over with these (a new sequence, an IDR first), as
  // it does when it is created, and with the frame rate it was told.
  SEncParamBase params{};
  params.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = static_cast<int>(AlignTo16(width));
  params.iPicHeight = static_cast<int>(AlignTo16(height));
  params.iTargetBitrate = static_cast<int>(bitsPerSecond);
  params.iRCMode = RC_QUALITY_MODE;
  params.fMaxFrameRate = static_cast<float>(frameRate_);
  const int rc = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, &params);
  if (rc != 0) return Error::New(Cat("resize failed: ", rc));
  width_.store(params.iPicWidth);
  height_.store(params.iPicHeight);
  return Error();
}

Result<std::vector<uint8_t>> H264Encoder::Encode(const I420View& picture) {
  // Held for the whole call: the library reads the planes in place, and
  // the caller keeps them alive until Encode returns.
  std::lock_guard lock(mu_);
  return encodeLocked(picture, std::nullopt);
}

Result<std::vector<uint8_t>> H264Encoder::Encode(const I420View& picture, SteadyTime capturedAt) {
  std::lock_guard lock(mu_);
  return encodeLocked(picture, capturedAt);
}

int64_t H264Encoder::stampLocked(std::optional<SteadyTime> capturedAt) const {
  if (!capturedAt) return lastStamp_ < 0 ? 0 : lastStamp_ + 1000 / frameRate_;
  const int64_t sinceFirst =
      origin_ ? std::chrono::duration_cast<std::chrono::milliseconds>(*capturedAt - *origin_).count() : 0;
  // Two loops of one session could interleave their ticks for a moment;
  // the library expects time to run forward.
  return std::max(sinceFirst, lastStamp_);
}

Result<std::vector<uint8_t>> H264Encoder::encodeLocked(const I420View& picture,
                                                       std::optional<SteadyTime> capturedAt) {
  // A stop may close the encoder while the capture loop is still running.
  if (encoder_ == nullptr) return Error::New("encoder is closed");
  if (Error err = checkPicture(picture)) return err;

  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iStride[0] = picture.yStride;
  src.iStride[1] = picture.cStride;
  src.iStride[2] = picture.cStride;
  src.iStride[3] = 0;
  // The library's record is not const-correct; it only reads the planes.
  src.pData[0] = const_cast<unsigned char*>(picture.y.data());
  src.pData[1] = const_cast<unsigned char*>(picture.cb.data());
  src.pData[2] = const_cast<unsigned char*>(picture.cr.data());
  src.pData[3] = nullptr;
  src.iPicWidth = width_.load();
  src.iPicHeight = height_.load();
  const int64_t stamp = stampLocked(capturedAt);
  src.uiTimeStamp = stamp;

  SFrameBSInfo info{};
  const int rc = encoder_->EncodeFrame(&src, &info);
  if (rc != 0) return Error::New(Cat("encode failed: ", rc));
  ++frameIndex_;
  lastStamp_ = stamp;
  if (capturedAt && !origin_) origin_ = capturedAt;
  if (info.eFrameType == videoFrameTypeSkip) return std::vector<uint8_t>();

  std::vector<uint8_t> out;
  if (info.iFrameSizeInBytes > 0) out.reserve(static_cast<size_t>(info.iFrameSizeInBytes));
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    if (layer.pNalLengthInByte == nullptr || layer.pBsBuf == nullptr) continue;
    // The library keeps NAL lengths as int; their sum wraps like the
    // library's own 32-bit arithmetic rather than overflowing.
    uint32_t sum = 0;
    for (int n = 0; n < layer.iNalCount; ++n) sum += static_cast<uint32_t>(layer.pNalLengthInByte[n]);
    const int32_t layerSize = static_cast<int32_t>(sum);
    if (layerSize > 0) out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + layerSize);
  }
  return out;
}

Error H264Encoder::ForceIntraFrame() {
  std::lock_guard lock(mu_);
  if (encoder_ == nullptr) return Error::New("encoder is closed");
  const int rc = encoder_->ForceIntraFrame(true);
  if (rc != 0) return Error::New(Cat("force intra frame failed: ", rc));
  return Error();
}

void H264Encoder::Close() {
  std::lock_guard lock(mu_);
  if (encoder_ == nullptr) return;
  encoder_->Uninitialize();  // its code changes nothing: the instance goes anyway
  if (const OpenH264Entries* lib = OpenH264::Entries()) lib->destroySVCEncoder(encoder_);
  encoder_ = nullptr;
}

Result<std::shared_ptr<H264Encoder>> NewH264EncoderInternal(int64_t width, int64_t height, int64_t bitrate) {
  const int64_t alignedWidth = AlignTo16(width);
  const int64_t alignedHeight = AlignTo16(height);
  Log(Cat("[H264Encoder] Creating encoder: ", width, "x", height, " (aligned: ", alignedWidth, "x", alignedHeight,
          ") @ ", bitrate, " bps"));

  const OpenH264Entries* lib = OpenH264::Entries();
  if (lib == nullptr) return Error::New("OpenH264 library is not loaded");

  Log("[H264Encoder] Calling WelsCreateSVCEncoder...");
  ISVCEncoder* instance = nullptr;
  const int created = lib->createSVCEncoder(&instance);
  if (created != 0 || instance == nullptr) return Error::New(Cat("failed to create H264 encoder: ", created));
  Log("[H264Encoder] WelsCreateSVCEncoder returned successfully");

  SEncParamBase params{};
  params.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = static_cast<int>(alignedWidth);
  params.iPicHeight = static_cast<int>(alignedHeight);
  params.iTargetBitrate = static_cast<int>(bitrate);
  params.iRCMode = RC_QUALITY_MODE;
  params.fMaxFrameRate = static_cast<float>(kFrameRate);
  Log(Cat("[H264Encoder] Encoder params: UsageType=", static_cast<int>(params.iUsageType),
          ", Width=", params.iPicWidth, ", Height=", params.iPicHeight, ", Bitrate=", params.iTargetBitrate,
          ", FPS=", formatFPS(params.fMaxFrameRate)));

  Log("[H264Encoder] Calling Initialize...");
  const int initialized = instance->Initialize(&params);
  if (initialized != 0) {
    Log(Cat("[H264Encoder] Initialize failed with code: ", initialized));
    lib->destroySVCEncoder(instance);
    return Error::New(Cat("failed to initialize H264 encoder: ", initialized));
  }
  Log("[H264Encoder] Initialize returned successfully");
  return std::make_shared<H264Encoder>(instance, params.iPicWidth, params.iPicHeight);
}

Result<std::shared_ptr<H264Encoder>> NewH264EncoderWithTimeout(int64_t width, int64_t height, int64_t bitrate,
                                                               Nanoseconds timeout) {
  Log(Cat("[H264Encoder] newH264EncoderWithTimeout called: ", width, "x", height, " @ ", bitrate,
          " bps, timeout=", FormatDuration(timeout)));
  // Shared with the task, so a task that outlives the wait can still hand
  // over its result without blocking and end.
  auto box = Mailbox<CreationResult>::Make();
  if (Error err = StartDetachedTask([box, width, height, bitrate] {
        Log("[H264Encoder] Creation task: starting newH264EncoderInternal");
        Result<std::shared_ptr<H264Encoder>> created = NewH264EncoderInternal(width, height, bitrate);
        Log(Cat("[H264Encoder] Creation task: newH264EncoderInternal returned err=", created.error(),
                ", handing over the result"));
        CreationResult result{created.ok() ? created.value() : nullptr, created.error()};
        box->Put(std::move(result));
        Log("[H264Encoder] Creation task: result handed over");
      })) {
    return Error::Wrap("failed to start the encoder creation task: ", err);
  }

  Log("[H264Encoder] Waiting for the encoder or the time limit");
  std::optional<CreationResult> got = box->TakeUntil(SteadyClock::now() + timeout);
  if (!got) {
    Log("[H264Encoder] TIMEOUT waiting for encoder");
    return Error::New(Cat("encoder creation timed out after ", FormatDuration(timeout)), ErrorKind::Timeout);
  }
  Log(Cat("[H264Encoder] Result arrived, returning it (err=", got->err, ")"));
  if (got->err) return got->err;
  return got->encoder;
}

}  // namespace tavrin::video
