// The media path of one peer connection: local tracks and their senders,
// the packet-processor chain built from the registry, and the streams the
// viewer sends. Packets drained from the tracks run through the chain and
// leave through the transport (spread by the pacer when the viewer gives
// transport-wide feedback); the viewer's RTP and RTCP reach the chain
// (and the senders' RTCP readers) once the transport has decrypted them.
//
// Sans-I/O: time comes in with every call; the only thing that crosses
// threads is the tracks' "packets ready" callback, which the owner turns
// into a HandleMediaReady call on the driving thread.
//
// Threads: the peer connection's socket thread; nothing locks.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/Result.h"
#include "rtc/api/ProcessorRegistry.h"
#include "rtc/media/BandwidthEstimator.h"
#include "rtc/media/LocalSampleTrack.h"
#include "rtc/media/Pacer.h"
#include "rtc/media/ProcessorChain.h"
#include "rtc/media/StatisticsCollector.h"
#include "rtc/pc/RTPSender.h"
#include "rtc/pc/Transport.h"
#include "rtc/sdp/Answer.h"

namespace tavrin::rtc::pc {

class MediaSender {
 public:
  MediaSender(Transport& transport, media::ProcessorContext context)
      : transport_(transport), context_(std::move(context)) {}
  MediaSender(const MediaSender&) = delete;
  MediaSender& operator=(const MediaSender&) = delete;

  // Before the answer: the track is announced in it.
  Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<media::LocalSampleTrack> track, bool answerCreated);
  // The track the answer announces, if any.
  std::optional<sdp::LocalTrack> AnnouncedTrack() const;

  // Once the answer is set: binds each track to the section that carries it
  // and builds the chain from the registry. wake is called from the track
  // writers' threads when packets are waiting.
  void Start(const sdp::Answer& answer, const ProcessorRegistry& registry, std::function<void()> wake);

  // Drains the tracks: each packet through the chain, then out (through the
  // pacer when the estimator runs).
  void HandleMediaReady(SteadyTime now);
  void HandleIncomingRTP(std::span<const uint8_t> packet, SteadyTime now);
  void HandleIncomingRTCP(std::vector<uint8_t> compound, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  std::optional<SteadyTime> PollTimeout() const;
  // A sender whose track the viewer asked a key frame of.
  std::optional<std::shared_ptr<RTPSender>> PollKeyframeRequest();

  // Unbinds the tracks and closes the senders' RTCP readers. Idempotent.
  void Close();

  size_t ChainSize() const { return chain_.Size(); }
  // What the chain's statistics stage counted; empty when the registry has
  // none.
  media::StreamStatistics Stats() const;

 private:
  struct Sender {
    std::shared_ptr<RTPSender> sender;
    bool bound = false;
  };
  void pumpChain(SteadyTime now);
  // The chain's outputs, then the packets the pacer lets go now.
  void flush(SteadyTime now);
  // Into the pacer when it runs, else out at once.
  void dispatch(rtp::RTPPacket packet, bool retransmission, SteadyTime now);
  // Stamps and sends one packet; a media packet also goes through the chain
  // (its history answers NACKs, its counts go into sender reports).
  void send(rtp::RTPPacket packet, bool retransmission, SteadyTime now);
  void bindRemote(const rtp::RTPPacket& packet, SteadyTime now);
  // Numbers the packet for the viewer's transport-wide feedback and records
  // it with the estimator; nothing without an estimator.
  void stampTransportSequence(rtp::RTPPacket& packet, SteadyTime now);
  // Asks the viewer to show the packet's frame at once; nothing unless the
  // viewer negotiated the playout-delay extension.
  void stampPlayoutDelay(rtp::RTPPacket& packet) const;
  void publishTarget();

  Transport& transport_;
  const media::ProcessorContext context_;
  std::vector<Sender> senders_;
  media::ProcessorChain chain_;
  const media::StatisticsCollector* stats_ = nullptr;  // owned by chain_
  std::optional<sdp::Answer> answer_;
  std::set<uint32_t> remoteSSRCs_;  // bound incoming streams
  std::deque<std::shared_ptr<RTPSender>> keyframeRequests_;
  // Send-side estimation: runs when the viewer negotiated transport-wide
  // numbers and the sender has bounds.
  std::optional<media::BandwidthEstimator> estimator_;
  std::optional<media::Pacer> pacer_;  // with the estimator
  uint8_t transportCCExtensionID_ = 0;
  uint16_t transportSequence_ = 0;
  uint8_t playoutDelayExtensionID_ = 0;  // 0: not negotiated
  bool closed_ = false;
};

}  // namespace tavrin::rtc::pc
