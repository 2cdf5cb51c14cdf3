#include "rtc/media/KeyframeRequestWatcher.h"

namespace tavrin::rtc::media {

void KeyframeRequestWatcher::BindLocalStream(const StreamInfo& stream) { streams_.try_emplace(stream.ssrc); }

void KeyframeRequestWatcher::UnbindLocalStream(uint32_t ssrc) { streams_.erase(ssrc); }

void KeyframeRequestWatcher::OnIncomingRTCP(std::span<const rtcp::RTCPPacket> packets, SteadyTime) {
  for (const auto& packet : packets) {
    if (const auto* pli = std::get_if<rtcp::PictureLossIndication>(&packet)) {
      if (streams_.contains(pli->mediaSSRC)) {
        emit(KeyframeRequested{pli->mediaSSRC, KeyframeRequested::Cause::PictureLoss});
      }
    } else if (const auto* fir = std::get_if<rtcp::FullIntraRequest>(&packet)) {
      for (const auto& entry : fir->entries) {
        auto it = streams_.find(entry.ssrc);
        if (it == streams_.end() || it->second.lastFIRSequence == entry.sequenceNumber) continue;
        it->second.lastFIRSequence = entry.sequenceNumber;
        emit(KeyframeRequested{entry.ssrc, KeyframeRequested::Cause::FullIntraRequest});
      }
    }
  }
}

}  // namespace tavrin::rtc::media
