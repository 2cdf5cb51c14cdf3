// Turns the viewer's key-frame requests (RTCP PLI and FIR, RFC 4585 section
// 6.3.1 and RFC 5104 section 4.3.1) into at most one forced IDR per
// interval. A viewer that lost the stream's only IDR, or whose decoder
// reset, would otherwise show a frozen picture for the rest of the session.
// Requests within the interval after a forced IDR stay pending and are
// answered once it has passed (the viewer may have lost that IDR too). On a
// thin link the interval is at least the time the last forced IDR takes to
// get through: a 1080p IDR is 150 to 250 kB, two seconds at 1 Mbit/s, and
// the losses of one sent on the heels of another only bring more requests.
//
// Thread-safe: requests arrive on the stack's event thread, the capture
// loops take them.
#pragma once

#include <mutex>
#include <optional>

#include "common/Time.h"
#include "webrtc/CapturePorts.h"

namespace tavrin::webrtc {

inline constexpr Nanoseconds kMinForcedIDRInterval = std::chrono::milliseconds(500);

class KeyframeGate {
 public:
  explicit KeyframeGate(Clock clock, Nanoseconds minInterval = kMinForcedIDRInterval)
      : clock_(std::move(clock)), minInterval_(minInterval) {}

  void Request();
  // True when a request is pending and the interval since the last forced
  // IDR has passed; the caller then forces one and the request is done.
  bool TakeDue();
  // The same question without taking the request.
  bool Due();
  // The IDR just forced takes this long to reach the viewer at the rate the
  // path carries: no other is forced before that.
  void Spend(Nanoseconds airtime);

 private:
  // Since the last forced IDR (under mu_).
  bool intervalPassed(SteadyTime now) const;

  Clock clock_;
  const Nanoseconds minInterval_;
  std::mutex mu_;
  bool pending_ = false;
  std::optional<SteadyTime> lastForced_;
  Nanoseconds airtime_{};
};

}  // namespace tavrin::webrtc
