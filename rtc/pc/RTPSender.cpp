#include "rtc/pc/RTPSender.h"

#include <algorithm>

namespace tavrin::rtc {

Result<size_t> RTPSender::ReadRTCP(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !rtcp_.empty(); });
  if (rtcp_.empty()) return Error::New("RTP sender is closed", ErrorKind::EndOfStream);
  const std::vector<uint8_t> packet = std::move(rtcp_.front());
  rtcp_.pop_front();
  const size_t n = std::min(buf.size(), packet.size());
  std::copy_n(packet.begin(), n, buf.begin());
  return n;
}

void RTPSender::OnKeyframeRequest(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onKeyframe_ = std::move(handler);
}

std::function<void()> RTPSender::KeyframeHandler() const {
  std::lock_guard lock(mu_);
  return onKeyframe_;
}

void RTPSender::SetBitrateBounds(int64_t minBitsPerSecond, int64_t maxBitsPerSecond) {
  std::lock_guard lock(mu_);
  // The ceiling is the application's own rate, never to be exceeded.
  bounds_ = std::make_pair(std::min(minBitsPerSecond, maxBitsPerSecond), maxBitsPerSecond);
}

std::optional<std::pair<int64_t, int64_t>> RTPSender::BitrateBounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

std::optional<int64_t> RTPSender::TargetBitrate() const {
  const int64_t t = target_.load(std::memory_order_relaxed);
  if (t <= 0) return std::nullopt;
  return t;
}

std::optional<int64_t> RTPSender::PathLimitedBitrate() const {
  const std::optional<int64_t> target = TargetBitrate();
  const std::optional<std::pair<int64_t, int64_t>> bounds = BitrateBounds();
  if (!target || !bounds || *target >= bounds->second) return std::nullopt;
  return target;
}

void RTPSender::SetTargetBitrate(int64_t bitsPerSecond) { target_.store(bitsPerSecond, std::memory_order_relaxed); }

void RTPSender::DeliverRTCP(std::vector<uint8_t> compound) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (rtcp_.size() == kMaxQueued) rtcp_.pop_front();
    rtcp_.push_back(std::move(compound));
  }
  cv_.notify_one();
}

void RTPSender::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace tavrin::rtc
