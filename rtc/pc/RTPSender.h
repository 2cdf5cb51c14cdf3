// The sending side of one local track: hands the viewer's RTCP to whoever
// reads it, and announces the viewer's key-frame requests.
//
// Thread-safe. The peer connection's socket thread delivers; any thread
// reads. Shared by the peer connection and the application
// (std::shared_ptr), since either may outlive the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/Result.h"
#include "rtc/media/LocalSampleTrack.h"

namespace tavrin::rtc {

class RTPSender {
 public:
  explicit RTPSender(std::shared_ptr<media::LocalSampleTrack> track) : track_(std::move(track)) {}
  RTPSender(const RTPSender&) = delete;
  RTPSender& operator=(const RTPSender&) = delete;

  const std::shared_ptr<media::LocalSampleTrack>& Track() const { return track_; }

  // Blocks until a decrypted RTCP compound packet from the viewer is
  // available and copies it into buf (truncated to buf's size). Fails, with
  // an end-of-stream error, once the sender is closed.
  Result<size_t> ReadRTCP(std::span<uint8_t> buf);

  // Called on the peer connection's event thread for a PLI or FIR naming
  // the track.
  void OnKeyframeRequest(std::function<void()> handler);

  // The range the send-side bandwidth estimation may choose from; set
  // before the answer. Without it the track is sent as the application
  // encodes it and carries no transport-wide sequence numbers.
  void SetBitrateBounds(int64_t minBitsPerSecond, int64_t maxBitsPerSecond);
  // What the path to the viewer carries now, from the viewer's
  // transport-wide feedback; nullopt while no estimation runs (no bounds, or
  // the viewer did not negotiate the extension).
  std::optional<int64_t> TargetBitrate() const;
  // The target while the path holds it under the ceiling of the bounds;
  // nullopt while the path is not what limits the rate.
  std::optional<int64_t> PathLimitedBitrate() const;

  // The peer connection's side.
  void DeliverRTCP(std::vector<uint8_t> compound);
  std::optional<std::pair<int64_t, int64_t>> BitrateBounds() const;
  void SetTargetBitrate(int64_t bitsPerSecond);
  std::function<void()> KeyframeHandler() const;
  void Close();

 private:
  static constexpr size_t kMaxQueued = 256;  // a reader that stops reading loses the oldest
  const std::shared_ptr<media::LocalSampleTrack> track_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> rtcp_;
  bool closed_ = false;
  std::function<void()> onKeyframe_;
  std::optional<std::pair<int64_t, int64_t>> bounds_;
  std::atomic<int64_t> target_{0};  // 0: no estimation
};

}  // namespace tavrin::rtc
