// A local video track fed with whole encoded access units. Each sample is
// packetised (RFC 6184 mode 1), its packets stamped with the track's running
// RTP timestamp and consecutive sequence numbers, and queued for the peer
// connection, which drains the queue into its processor chain and SRTP. The
// timestamp then advances by the sample's duration on the codec clock,
// truncated: 9000 for 100 ms, 5999 for 66,666,666 ns, 2999 for 33,333,333 ns
// at 90 kHz. Samples carry no timestamp of their own.
//
// Threads: WriteSample may be called from any number of threads at once (a
// capture loop that outlives a reconnection runs beside the next one); one
// mutex serialises packetising, numbering and queueing, so the packets of
// one sample are contiguous in sequence and queue order. Bind, Unbind and
// DrainPackets are the peer connection's, from any thread. The ready
// callback runs on the writing thread after the mutex is released.
//
// Ownership: shared by the peer connection that sends it and the code that
// writes to it (std::shared_ptr), since either may outlive the other.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Random.h"
#include "common/Result.h"
#include "common/Time.h"
#include "rtc/media/RTPCodecParameters.h"
#include "rtc/rtp/H264Packetizer.h"
#include "rtc/rtp/RTPPacket.h"

namespace tavrin::rtc::media {

struct Sample {
  rtp::ByteView data;    // one whole Annex-B access unit; read during WriteSample only
  Nanoseconds duration;  // how long the picture is shown
};

class LocalSampleTrack {
 public:
  // Bounds the queue when the peer connection stops draining: about half a
  // minute of 1.5 Mbit/s video. The oldest packets go first.
  static constexpr size_t kMaxQueuedPackets = 4096;

  // Draws SSRC, first sequence number and first timestamp from random.
  // Fails for a codec other than H.264 or a zero clock rate.
  static Result<std::shared_ptr<LocalSampleTrack>> Create(
      RTPCodecParameters codec, std::string id, std::string streamID, const RandomSource& random,
      size_t maxPayloadSize = rtp::H264Packetizer::kDefaultMaxPayloadSize);

  LocalSampleTrack(const LocalSampleTrack&) = delete;
  LocalSampleTrack& operator=(const LocalSampleTrack&) = delete;

  const std::string& ID() const { return id_; }              // "video"
  const std::string& StreamID() const { return streamID_; }  // "screen"
  std::string_view Kind() const { return codec_.Kind(); }
  const RTPCodecParameters& Codec() const { return codec_; }
  uint32_t SSRC() const { return ssrc_; }

  // Starts sending with the negotiated payload type (0..127). onPacketsReady,
  // if set, is called after each sample that queued packets, so the peer
  // connection can wake its sending thread; it must not call Unbind.
  Error Bind(uint8_t payloadType, std::function<void()> onPacketsReady = {});
  // Stops sending and drops queued packets. Returns once no ready callback
  // is running; after that none is called again.
  void Unbind();
  bool Bound() const;

  // Packetises and queues one sample. A track that is not bound sends
  // nothing, uses no sequence numbers and returns no error; its timestamp
  // still advances, as the picture's time passes either way. A sample whose
  // data holds no NAL unit to send likewise only advances the timestamp.
  // Fails for a negative duration.
  Error WriteSample(const Sample& sample);

  // Takes every queued packet, in sending order.
  std::vector<rtp::RTPPacket> DrainPackets();
  // Packets dropped because the queue was full.
  uint64_t DroppedPackets() const;

  // The RTP timestamp the next sample will carry.
  uint32_t NextTimestamp() const;

 private:
  LocalSampleTrack(RTPCodecParameters codec, std::string id, std::string streamID, const RandomSource& random,
                   size_t maxPayloadSize);
  uint32_t clockTicks(Nanoseconds duration) const;

  const RTPCodecParameters codec_;
  const std::string id_;
  const std::string streamID_;
  const uint32_t ssrc_;
  const rtp::H264Packetizer packetizer_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // signalled when notifying_ drops
  uint16_t sequenceNumber_;       // of the next packet
  uint32_t timestamp_;            // of the next sample
  bool bound_ = false;
  uint8_t payloadType_ = 0;
  std::function<void()> onPacketsReady_;
  int notifying_ = 0;  // ready callbacks running outside the mutex
  std::deque<rtp::RTPPacket> queue_;
  uint64_t dropped_ = 0;
};

}  // namespace tavrin::rtc::media
