// Spreads a frame's packets over time instead of sending them in one burst.
//
// A 1080p key frame is tens of kilobytes; sent at once into a thin link it
// overflows the shallow queue of a home router (lost packets, then
// retransmissions and a new key frame) and reads as congestion to the
// estimator, which then cuts the rate for a burst the link could have
// carried. Paced at a multiple of the target, a frame of the usual size
// still leaves at once (the burst allowance), a big one leaves at a rate
// the link can absorb.
//
// A token bucket: the rate fills it, every packet empties it by its size,
// a packet may leave while the bucket is not in debt. The queue never holds
// a packet longer than kMaxQueueDelay: a longer queue raises the rate, so a
// sender that outruns its own target delays frames by at most that much.
// Retransmissions go before media: the viewer is waiting on them.
//
// Sans-I/O: packets and time come in, packets due now go out. One owner;
// nothing locks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "common/Time.h"
#include "rtc/rtp/RTPPacket.h"

namespace tavrin::rtc::media {

class Pacer {
 public:
  // Pacing at this multiple of the target while the path is not what
  // limits it: room for frames above the mean without queueing them behind
  // each other.
  static constexpr double kRateFactor = 2.5;
  // While the target is held down by the path, barely above it: a key
  // frame (hundreds of kilobytes at 1080p) sent faster than the link
  // carries it overflows the link's queue, and its losses bring a request
  // for yet another key frame.
  static constexpr double kLinkLimitedRateFactor = 1.25;
  // Sending that may leave at once after a pause: a frame of the usual size.
  static constexpr Nanoseconds kBurst = std::chrono::milliseconds(40);
  static constexpr Nanoseconds kMaxQueueDelay = std::chrono::seconds(2);

  // Paces at a multiple of this (bits per second); linkLimited: the
  // estimate, not the application's ceiling, set it.
  void SetTargetRate(int64_t bitsPerSecond, bool linkLimited = false);
  void Enqueue(rtp::RTPPacket packet, bool retransmission, SteadyTime now);
  struct Due {
    rtp::RTPPacket packet;
    bool retransmission = false;
  };
  // The next packet allowed to leave at `now`, if any.
  std::optional<Due> PopDue(SteadyTime now);
  // When the next queued packet may leave; nothing when the queue is empty.
  std::optional<SteadyTime> PollTimeout() const;

  size_t QueuedBytes() const { return queuedBytes_; }
  size_t QueuedPackets() const { return media_.size() + retransmissions_.size(); }

 private:
  struct Queued {
    rtp::RTPPacket packet;
    SteadyTime since;
  };
  double rateBytesPerSecond(SteadyTime now) const;
  void refill(SteadyTime now);

  int64_t targetBitsPerSecond_ = 1'000'000;
  double factor_ = kRateFactor;
  std::deque<Queued> retransmissions_, media_;
  size_t queuedBytes_ = 0;
  // The bucket: bytes that may leave now; negative while in debt.
  double tokens_ = 0;
  std::optional<SteadyTime> lastRefill_;
};

}  // namespace tavrin::rtc::media
