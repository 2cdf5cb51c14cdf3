#include "webrtc/PictureScale.h"

namespace tavrin::webrtc {

namespace {

constexpr int64_t kReferenceArea = int64_t{1920} * 1088;

int64_t scaled(int64_t rate, int64_t area) { return rate * area / kReferenceArea; }

}  // namespace

PictureScale::PictureScale(int32_t width, int32_t height)
    : mayHalve_(width >= 640 && height >= 360),
      halveBelow_(scaled(kHalveBelow, int64_t{width} * height)),
      wholeAbove_(scaled(kWholeAbove, int64_t{width} * height)) {}

bool PictureScale::Halved(std::optional<int64_t> pathLimitedRate, int usedPercent, int picturesPerSecond,
                          SteadyTime now) {
  if (!mayHalve_) return false;
  if (lastChange_ && now - *lastChange_ < kHold) return halved_;
  const bool still = usedPercent < kIdlePercent && picturesPerSecond <= kIdlePictures;
  const bool want = halved_ ? pathLimitedRate && *pathLimitedRate < wholeAbove_ && !still
                            : pathLimitedRate && *pathLimitedRate < halveBelow_ && usedPercent >= kFillingPercent;
  if (want != halved_) {
    halved_ = want;
    lastChange_ = now;
  }
  return halved_;
}

}  // namespace tavrin::webrtc
