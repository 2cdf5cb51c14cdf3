#include "rtc/media/LocalSampleTrack.h"

#include <algorithm>
#include <cctype>

#include "common/Str.h"

namespace tavrin::rtc::media {

namespace {

// MIME types compare case-insensitively (RFC 6838 section 4.2).
bool sameMIMEType(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

Result<std::shared_ptr<LocalSampleTrack>> LocalSampleTrack::Create(RTPCodecParameters codec, std::string id,
                                                                   std::string streamID,
                                                                   const RandomSource& random,
                                                                   size_t maxPayloadSize) {
  if (!sameMIMEType(codec.MimeType, "video/H264")) {
    return Error::New(Cat("local sample track: unsupported codec ", Quote(codec.MimeType)));
  }
  if (codec.ClockRate == 0) return Error::New("local sample track: clock rate is 0");
  return std::shared_ptr<LocalSampleTrack>(
      new LocalSampleTrack(std::move(codec), std::move(id), std::move(streamID), random, maxPayloadSize));
}

LocalSampleTrack::LocalSampleTrack(RTPCodecParameters codec, std::string id, std::string streamID,
                                   const RandomSource& random, size_t maxPayloadSize)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      streamID_(std::move(streamID)),
      ssrc_(static_cast<uint32_t>(random())),
      packetizer_(maxPayloadSize),
      sequenceNumber_(static_cast<uint16_t>(random())),
      timestamp_(static_cast<uint32_t>(random())) {}

uint32_t LocalSampleTrack::clockTicks(Nanoseconds duration) const {
  // duration x clock rate / 1e9, truncated, in two steps so that the product
  // cannot overflow 64 bits for any duration.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t ns = duration.count();
  const uint64_t whole = static_cast<uint64_t>(ns / kNanosPerSecond) * codec_.ClockRate;
  const uint64_t part = static_cast<uint64_t>(ns % kNanosPerSecond) * codec_.ClockRate / kNanosPerSecond;
  return static_cast<uint32_t>(whole + part);  // RTP timestamps wrap modulo 2^32
}

Error LocalSampleTrack::Bind(uint8_t payloadType, std::function<void()> onPacketsReady) {
  if (payloadType > 127) return Error::New(Cat("local sample track: payload type ", payloadType, " out of range"));
  std::lock_guard lock(mu_);
  bound_ = true;
  payloadType_ = payloadType;
  onPacketsReady_ = std::move(onPacketsReady);
  return {};
}

void LocalSampleTrack::Unbind() {
  std::unique_lock lock(mu_);
  bound_ = false;
  onPacketsReady_ = nullptr;
  queue_.clear();
  idle_.wait(lock, [this] { return notifying_ == 0; });
}

bool LocalSampleTrack::Bound() const {
  std::lock_guard lock(mu_);
  return bound_;
}

Error LocalSampleTrack::WriteSample(const Sample& sample) {
  if (sample.duration < Nanoseconds::zero()) {
    return Error::New(Cat("local sample track: negative sample duration ", sample.duration.count(), "ns"));
  }
  const uint32_t ticks = clockTicks(sample.duration);
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    const uint32_t timestamp = timestamp_;
    timestamp_ += ticks;
    if (!bound_) return {};
    std::vector<rtp::Bytes> payloads = packetizer_.Packetize(sample.data);
    if (payloads.empty()) return {};
    for (size_t i = 0; i < payloads.size(); ++i) {
      rtp::RTPPacket p;
      p.marker = i + 1 == payloads.size();  // RFC 6184 section 5.1: last packet of the access unit
      p.payloadType = payloadType_;
      p.sequenceNumber = sequenceNumber_++;
      p.timestamp = timestamp;
      p.ssrc = ssrc_;
      p.payload = std::move(payloads[i]);
      if (queue_.size() >= kMaxQueuedPackets) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(std::move(p));
    }
    if (!onPacketsReady_) return {};
    notify = onPacketsReady_;
    ++notifying_;
  }
  notify();
  std::lock_guard lock(mu_);
  if (--notifying_ == 0) idle_.notify_all();
  return {};
}

std::vector<rtp::RTPPacket> LocalSampleTrack::DrainPackets() {
  std::lock_guard lock(mu_);
  std::vector<rtp::RTPPacket> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

uint64_t LocalSampleTrack::DroppedPackets() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

uint32_t LocalSampleTrack::NextTimestamp() const {
  std::lock_guard lock(mu_);
  return timestamp_;
}

}  // namespace tavrin::rtc::media
