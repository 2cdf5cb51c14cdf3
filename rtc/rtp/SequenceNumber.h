// 16-bit sequence numbers (RTP's, and the transport-wide ones) extended to
// 64 bits so that "newer" and "how far apart" survive the wrap at 65535.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrin::rtc::rtp {

// a is newer than b when it lies less than half the sequence space ahead
// (RFC 1982 serial number arithmetic).
inline bool SequenceNewer(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

// Extends each number relative to the one before: a step of less than half
// the space in either direction is taken as that step. The first number keeps
// its value, so numbers that arrive late from before it may come out
// negative.
class SequenceUnwrapper {
 public:
  int64_t Unwrap(uint16_t seq) {
    if (!last_) {
      last_ = seq;
      return *last_;
    }
    const int64_t step = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(*last_)));
    *last_ += step;
    return *last_;
  }

 private:
  std::optional<int64_t> last_;
};

}  // namespace tavrin::rtc::rtp
