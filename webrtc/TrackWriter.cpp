#include "webrtc/TrackWriter.h"

#include <algorithm>

namespace tavrin::webrtc {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Bounds one catching-up step so that units x 1e9 cannot overflow.
constexpr uint64_t kMaxUnitsPerStep = uint64_t{1} << 32;
}  // namespace

uint64_t TrackWriter::UnitsIn(Nanoseconds d, uint32_t clockRate) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  return static_cast<uint64_t>(ns / kNanosPerSecond) * clockRate +
         static_cast<uint64_t>(ns % kNanosPerSecond) * clockRate / kNanosPerSecond;
}

Nanoseconds TrackWriter::DurationOf(uint64_t units, uint32_t clockRate) {
  // Rounded up: the track truncates, and ceil(u x 1e9 / rate) x rate / 1e9
  // lies in [u, u + rate / 1e9), which truncates to u.
  const uint64_t ns = (units * kNanosPerSecond + clockRate - 1) / clockRate;
  return Nanoseconds(static_cast<int64_t>(ns));
}

Error TrackWriter::Write(std::span<const uint8_t> accessUnit, SteadyTime sampledAt) {
  std::lock_guard lock(mu_);
  if (!origin_) origin_ = sampledAt;
  const uint64_t target = sampledAt > *origin_ ? UnitsIn(sampledAt - *origin_, clockRate_) : 0;
  while (target > unitsWritten_) {
    const uint64_t step = std::min(target - unitsWritten_, kMaxUnitsPerStep);
    if (Error err = write_(rtc::media::Sample{{}, DurationOf(step, clockRate_)})) return err;
    unitsWritten_ += step;
  }
  return write_(rtc::media::Sample{rtc::rtp::ByteView(accessUnit.data(), accessUnit.size()), Nanoseconds::zero()});
}

}  // namespace tavrin::webrtc
