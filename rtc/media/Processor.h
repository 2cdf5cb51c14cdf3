// The packet-processor chain: small stages between the local tracks and
// SRTP that watch what we send and what the viewer reports, and produce
// packets and events of their own (retransmissions, sender reports,
// keyframe requests).
//
// A stage is a sans-I/O state machine. The peer connection
//   - binds every local stream before its first packet (BindLocalStream),
//   - binds every stream the viewer sends when its first packet arrives
//     (BindRemoteStream),
//   - passes each outgoing RTP packet, in plaintext, before SRTP
//     (OnOutgoingRTP),
//   - passes each incoming RTP packet of a bound remote stream, after SRTP
//     (OnIncomingRTP),
//   - passes each incoming RTCP compound, decrypted and parsed
//     (OnIncomingRTCP),
//   - calls OnTimeout(now) once PollTimeout()'s instant has come,
// and after each call drains PollOutput(). Packets a stage emits go straight
// to SRTP and the socket: they do not run through the chain again, so a
// retransmission is neither stored twice nor counted twice. The RTCP that
// stages send is shown to every stage through OnOutgoingRTCP, so that one
// stage can count what another sent.
//
// Threads: a stage belongs to the peer connection's sending thread; nothing
// here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/Time.h"
#include "rtc/media/RTPCodecParameters.h"
#include "rtc/rtcp/CompoundPacket.h"
#include "rtc/rtp/RTPPacket.h"

namespace tavrin::rtc::media {

// A stream we send or receive, as negotiated.
struct StreamInfo {
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  RTPCodecParameters codec;  // with the negotiated feedback
  // The id the transport-wide sequence number extension has on this stream
  // (draft-holmer-rmcat-transport-wide-cc-extensions-01), 0 when not
  // negotiated.
  uint8_t transportCCExtensionID = 0;
};

// An RTP packet to protect and send (a retransmission).
struct SendRTP {
  rtp::RTPPacket packet;
};

// An RTCP compound to protect and send.
struct SendRTCP {
  rtp::Bytes compound;
};

// The viewer asked for a picture it can decode on its own.
struct KeyframeRequested {
  enum class Cause { PictureLoss, FullIntraRequest };
  uint32_t ssrc = 0;  // our stream
  Cause cause = Cause::PictureLoss;
  bool operator==(const KeyframeRequested&) const = default;
};

using ProcessorOutput = std::variant<SendRTP, SendRTCP, KeyframeRequested>;

// What a stage may need from its peer connection when it is built.
struct ProcessorContext {
  std::string cname;                  // the connection's RTCP canonical name
  std::function<WallTime()> wallClock;  // for NTP fields; injected so tests fix them
  // The SSRC our feedback and receiver reports are sent from (RFC 4585
  // section 6.1's "SSRC of packet sender"): one per connection, whether or
  // not we send media.
  uint32_t rtcpSSRC = 0;
};

class Processor {
 public:
  virtual ~Processor() = default;

  virtual void BindLocalStream(const StreamInfo&) {}
  virtual void UnbindLocalStream(uint32_t /*ssrc*/) {}
  virtual void BindRemoteStream(const StreamInfo& /*stream*/, SteadyTime /*now*/) {}
  virtual void UnbindRemoteStream(uint32_t /*ssrc*/) {}
  virtual void OnOutgoingRTP(const rtp::RTPPacket& /*packet*/, SteadyTime /*now*/) {}
  virtual void OnIncomingRTP(const rtp::RTPPacket& /*packet*/, SteadyTime /*now*/) {}
  virtual void OnIncomingRTCP(std::span<const rtcp::RTCPPacket> /*packets*/, SteadyTime /*now*/) {}
  // RTCP a stage of the same chain is sending (this one included).
  virtual void OnOutgoingRTCP(std::span<const rtcp::RTCPPacket> /*packets*/, SteadyTime /*now*/) {}
  virtual void OnTimeout(SteadyTime /*now*/) {}
  // When OnTimeout wants to run next; nullopt for never.
  virtual std::optional<SteadyTime> PollTimeout() const { return std::nullopt; }

  // Outputs in the order the stage produced them.
  std::optional<ProcessorOutput> PollOutput();

 protected:
  void emit(ProcessorOutput output) { outputs_.push_back(std::move(output)); }

 private:
  std::deque<ProcessorOutput> outputs_;
};

}  // namespace tavrin::rtc::media
