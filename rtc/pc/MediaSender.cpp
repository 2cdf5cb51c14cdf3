#include "rtc/pc/MediaSender.h"

#include <array>

#include "rtc/media/KeyframeRequestWatcher.h"
#include "rtc/rtcp/CompoundPacket.h"

namespace tavrin::rtc::pc {

namespace {

// The most incoming streams bound at once: a viewer inventing SSRCs must
// not grow the chain's state without bound.
constexpr size_t kMaxRemoteStreams = 16;

// What the path carries for a packet beside its RTP bytes: the SRTP tag,
// UDP and IPv4 headers.
constexpr size_t kPacketOverhead = 10 + 8 + 20;

// The playout delay we ask of the viewer, least and most, in 10 ms units:
// none at all. Left to itself the viewer holds frames in a jitter buffer to
// even out their pacing; on a remote screen the pointer and the typing must
// follow the hand, so latency counts for more than smooth motion and each
// frame is to be shown as it arrives.
constexpr uint16_t kPlayoutDelayMin = 0;
constexpr uint16_t kPlayoutDelayMax = 0;
static_assert(kPlayoutDelayMin <= kPlayoutDelayMax && kPlayoutDelayMax < 4096, "12 bits each");

// The extension's three bytes: the least delay in the first 12 bits, the
// most in the last 12.
constexpr std::array<uint8_t, 3> kPlayoutDelayBytes = {
    static_cast<uint8_t>(kPlayoutDelayMin >> 4),
    static_cast<uint8_t>((kPlayoutDelayMin & 0x0F) << 4 | kPlayoutDelayMax >> 8),
    static_cast<uint8_t>(kPlayoutDelayMax & 0xFF),
};

}  // namespace

Result<std::shared_ptr<RTPSender>> MediaSender::AddTrack(std::shared_ptr<media::LocalSampleTrack> track,
                                                         bool answerCreated) {
  if (!track) return Error::New("no track");
  if (answerCreated) return Error::New("tracks must be added before the answer is created");
  for (const auto& s : senders_) {
    if (s.sender->Track() == track) return Error::New("the track is already added");
  }
  if (!senders_.empty()) return Error::New("only one track per peer connection is supported");
  auto sender = std::make_shared<RTPSender>(std::move(track));
  senders_.push_back({sender, false});
  return sender;
}

std::optional<sdp::LocalTrack> MediaSender::AnnouncedTrack() const {
  if (senders_.empty()) return std::nullopt;
  const auto& track = senders_.front().sender->Track();
  return sdp::LocalTrack{track->ID(), track->StreamID(), track->SSRC(), context_.cname};
}

void MediaSender::Start(const sdp::Answer& answer, const ProcessorRegistry& registry, std::function<void()> wake) {
  if (answer_ || closed_) return;
  answer_ = answer;
  const sdp::NegotiatedMedia* carrier = nullptr;
  for (const sdp::NegotiatedMedia& m : answer.Media) {
    if (m.CarriesTrack && m.Codec) {
      carrier = &m;
      break;
    }
  }
  if (carrier != nullptr) {
    for (auto& s : senders_) {
      // The writer's thread only wakes the driving thread; packets are
      // drained, protected and sent there.
      if (!s.sender->Track()->Bind(carrier->Codec->PayloadType, wake)) s.bound = true;
    }
  }
  for (const ProcessorFactory& f : registry.Factories()) {
    std::unique_ptr<media::Processor> stage = f.Instantiate(context_);
    if (!stage) continue;
    if (const auto* stats = dynamic_cast<const media::StatisticsCollector*>(stage.get())) stats_ = stats;
    chain_.Add(std::move(stage));
  }
  chain_.Add(std::make_unique<media::KeyframeRequestWatcher>());
  for (auto& s : senders_) {
    if (s.bound) chain_.BindLocalStream({s.sender->Track()->SSRC(), carrier->Codec->PayloadType, *carrier->Codec});
  }
  if (carrier == nullptr || senders_.empty() || !senders_.front().bound) return;
  for (const sdp::ExtMap& ext : carrier->Extensions) {
    // One-byte elements only: they ride in every packet, and a larger id
    // would put every element in the two-byte form, which our answer never
    // agrees to.
    if (ext.ID <= 0 || ext.ID >= 15) continue;
    if (ext.URI == kExtensionPlayoutDelay) playoutDelayExtensionID_ = static_cast<uint8_t>(ext.ID);
    if (ext.URI == kExtensionTransportWideCC) transportCCExtensionID_ = static_cast<uint8_t>(ext.ID);
  }
  const std::optional<std::pair<int64_t, int64_t>> bounds = senders_.front().sender->BitrateBounds();
  if (!bounds || transportCCExtensionID_ == 0) return;
  // From the application's own rate down: a viewer that negotiated the
  // feedback starts where one that did not stays.
  estimator_.emplace(media::BandwidthEstimator::Config{bounds->first, bounds->second, bounds->second});
  // Paced only where the estimate is: a burst is what makes a thin link
  // read as thinner still.
  pacer_.emplace();
  publishTarget();
}

void MediaSender::stampTransportSequence(rtp::RTPPacket& packet, SteadyTime now) {
  if (!estimator_) return;
  const uint16_t seq = transportSequence_++;
  packet.SetExtension(transportCCExtensionID_, {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
  estimator_->OnPacketSent(seq, packet.SerializedSize() + kPacketOverhead, now);
}

void MediaSender::stampPlayoutDelay(rtp::RTPPacket& packet) const {
  if (playoutDelayExtensionID_ == 0) return;
  packet.SetExtension(playoutDelayExtensionID_, rtp::Bytes(kPlayoutDelayBytes.begin(), kPlayoutDelayBytes.end()));
}

void MediaSender::publishTarget() {
  if (!estimator_) return;
  for (auto& s : senders_) s.sender->SetTargetBitrate(estimator_->TargetBitsPerSecond());
  if (pacer_) {
    const int64_t target = estimator_->TargetBitsPerSecond();
    pacer_->SetTargetRate(target, target < estimator_->MaxBitsPerSecond());
  }
}

void MediaSender::HandleMediaReady(SteadyTime now) {
  for (auto& s : senders_) {
    if (!s.bound) continue;
    std::vector<rtp::RTPPacket> packets = s.sender->Track()->DrainPackets();
    if (!transport_.MediaReady()) continue;  // not connected yet: the picture is lost
    for (rtp::RTPPacket& p : packets) dispatch(std::move(p), false, now);
  }
  flush(now);
}

void MediaSender::dispatch(rtp::RTPPacket packet, bool retransmission, SteadyTime now) {
  if (pacer_) {
    pacer_->Enqueue(std::move(packet), retransmission, now);
  } else {
    send(std::move(packet), retransmission, now);
  }
}

void MediaSender::send(rtp::RTPPacket packet, bool retransmission, SteadyTime now) {
  // Before the number: the estimator counts the packet's bytes as sent.
  stampPlayoutDelay(packet);
  // A retransmission is a packet of its own on the path: a number of its
  // own, or the viewer would report one arrival for two sendings.
  stampTransportSequence(packet, now);
  if (!retransmission) chain_.OnOutgoingRTP(packet, now);
  transport_.SendRTP(packet.Serialize());
}

void MediaSender::flush(SteadyTime now) {
  pumpChain(now);
  if (!pacer_) return;
  while (std::optional<media::Pacer::Due> due = pacer_->PopDue(now)) {
    send(std::move(due->packet), due->retransmission, now);
  }
  // What the packets just sent made the chain say (reports, requests).
  pumpChain(now);
}

void MediaSender::bindRemote(const rtp::RTPPacket& packet, SteadyTime now) {
  if (remoteSSRCs_.count(packet.ssrc) != 0 || remoteSSRCs_.size() >= kMaxRemoteStreams || !answer_) return;
  for (const sdp::NegotiatedMedia& m : answer_->Media) {
    if (!m.Codec || m.Codec->PayloadType != packet.payloadType) continue;
    // Only sections where the answer lets the viewer send.
    if (m.Dir != sdp::Direction::RecvOnly && m.Dir != sdp::Direction::SendRecv) continue;
    media::StreamInfo stream{packet.ssrc, packet.payloadType, *m.Codec};
    for (const sdp::ExtMap& ext : m.Extensions) {
      if (ext.URI == kExtensionTransportWideCC && ext.ID > 0 && ext.ID < 256) {
        stream.transportCCExtensionID = static_cast<uint8_t>(ext.ID);
      }
    }
    remoteSSRCs_.insert(packet.ssrc);
    chain_.BindRemoteStream(stream, now);
    return;
  }
}

void MediaSender::HandleIncomingRTP(std::span<const uint8_t> bytes, SteadyTime now) {
  if (closed_ || !answer_) return;
  Result<rtp::RTPPacket> packet = rtp::RTPPacket::Parse(bytes);
  if (!packet) return;
  bindRemote(*packet, now);
  // Packets of a payload type nothing negotiated stay out of the chain.
  if (remoteSSRCs_.count(packet->ssrc) == 0) return;
  chain_.OnIncomingRTP(*packet, now);
  flush(now);
}

void MediaSender::HandleIncomingRTCP(std::vector<uint8_t> compound, SteadyTime now) {
  if (closed_) return;
  if (Result<std::vector<rtcp::RTCPPacket>> parsed = rtcp::ParseCompound(compound)) {
    chain_.OnIncomingRTCP(*parsed, now);
    if (estimator_) {
      for (const rtcp::RTCPPacket& p : *parsed) {
        if (const auto* cc = std::get_if<rtcp::TransportLayerCC>(&p)) estimator_->OnFeedback(*cc, now);
      }
      publishTarget();
    }
  }
  for (auto& s : senders_) s.sender->DeliverRTCP(compound);
  flush(now);
}

void MediaSender::HandleTimeout(SteadyTime now) {
  if (closed_) return;
  chain_.OnTimeout(now);
  if (estimator_) {
    estimator_->OnTimeout(now);
    publishTarget();
  }
  flush(now);
}

std::optional<SteadyTime> MediaSender::PollTimeout() const {
  if (closed_) return std::nullopt;
  std::optional<SteadyTime> next = chain_.PollTimeout();
  if (estimator_) {
    if (std::optional<SteadyTime> t = estimator_->PollTimeout(); t && (!next || *t < *next)) next = t;
  }
  if (pacer_) {
    if (std::optional<SteadyTime> t = pacer_->PollTimeout(); t && (!next || *t < *next)) next = t;
  }
  return next;
}

std::optional<std::shared_ptr<RTPSender>> MediaSender::PollKeyframeRequest() {
  if (keyframeRequests_.empty()) return std::nullopt;
  auto s = std::move(keyframeRequests_.front());
  keyframeRequests_.pop_front();
  return s;
}

void MediaSender::pumpChain(SteadyTime now) {
  while (std::optional<media::ProcessorOutput> out = chain_.PollOutput()) {
    if (auto* rtp = std::get_if<media::SendRTP>(&*out)) {
      dispatch(std::move(rtp->packet), true, now);
    } else if (const auto* rtcp = std::get_if<media::SendRTCP>(&*out)) {
      transport_.SendRTCP(rtcp->compound);
    } else if (const auto* kf = std::get_if<media::KeyframeRequested>(&*out)) {
      for (auto& s : senders_) {
        if (s.sender->Track()->SSRC() == kf->ssrc) keyframeRequests_.push_back(s.sender);
      }
    }
  }
}

media::StreamStatistics MediaSender::Stats() const { return stats_ ? stats_->Snapshot() : media::StreamStatistics{}; }

void MediaSender::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& s : senders_) {
    // Unbind waits for a running ready callback, so none runs afterwards.
    s.sender->Track()->Unbind();
    s.sender->Close();
  }
}

}  // namespace tavrin::rtc::pc
