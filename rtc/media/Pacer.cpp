#include "rtc/media/Pacer.h"

#include <algorithm>

namespace tavrin::rtc::media {

void Pacer::SetTargetRate(int64_t bitsPerSecond, bool linkLimited) {
  targetBitsPerSecond_ = std::max<int64_t>(bitsPerSecond, 1);
  factor_ = linkLimited ? kLinkLimitedRateFactor : kRateFactor;
}

double Pacer::rateBytesPerSecond(SteadyTime now) const {
  const double paced = factor_ * static_cast<double>(targetBitsPerSecond_) / 8;
  if (QueuedPackets() == 0) return paced;
  // Whatever waits has left when the oldest packet has waited kMaxQueueDelay.
  SteadyTime oldest = now;
  if (!media_.empty()) oldest = std::min(oldest, media_.front().since);
  if (!retransmissions_.empty()) oldest = std::min(oldest, retransmissions_.front().since);
  const Nanoseconds left = std::max<Nanoseconds>(kMaxQueueDelay - (now - oldest), std::chrono::milliseconds(1));
  const double drain = static_cast<double>(queuedBytes_) / std::chrono::duration<double>(left).count();
  return std::max(paced, drain);
}

void Pacer::refill(SteadyTime now) {
  const double rate = rateBytesPerSecond(now);
  const double depth = rate * std::chrono::duration<double>(kBurst).count();
  if (!lastRefill_) {
    tokens_ = depth;
  } else if (now > *lastRefill_) {
    tokens_ = std::min(depth, tokens_ + rate * std::chrono::duration<double>(now - *lastRefill_).count());
  }
  if (!lastRefill_ || now > *lastRefill_) lastRefill_ = now;
}

void Pacer::Enqueue(rtp::RTPPacket packet, bool retransmission, SteadyTime now) {
  // The bucket fills only for the time something could have been sent.
  if (QueuedPackets() == 0) refill(now);
  queuedBytes_ += packet.SerializedSize();
  (retransmission ? retransmissions_ : media_).push_back({std::move(packet), now});
}

std::optional<Pacer::Due> Pacer::PopDue(SteadyTime now) {
  if (QueuedPackets() == 0) return std::nullopt;
  refill(now);
  if (tokens_ < 0) return std::nullopt;
  const bool retransmission = !retransmissions_.empty();
  std::deque<Queued>& from = retransmission ? retransmissions_ : media_;
  Due due{std::move(from.front().packet), retransmission};
  from.pop_front();
  const size_t size = due.packet.SerializedSize();
  queuedBytes_ -= size;
  tokens_ -= static_cast<double>(size);
  return due;
}

std::optional<SteadyTime> Pacer::PollTimeout() const {
  if (QueuedPackets() == 0 || !lastRefill_) return std::nullopt;
  if (tokens_ >= 0) return *lastRefill_;
  const double wait = -tokens_ / rateBytesPerSecond(*lastRefill_);
  return *lastRefill_ + std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(wait)) +
         Nanoseconds{1};
}

}  // namespace tavrin::rtc::media
