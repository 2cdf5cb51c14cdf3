// Association: one SCTP association over DTLS (RFC 8261) on usrsctp, driven
// by its owner. SCTP packets that arrived as DTLS application data and the
// current time go in; packets to send as DTLS application data, whole user
// messages, stream resets and the association's state come out.
//
// usrsctp runs without threads of its own (detail/Usrsctp.h): everything it
// does happens inside these calls, and its timers advance whenever any
// owner calls HandleTimeout. PollTimeout asks for a call every 10 ms while
// the association is busy (a packet in or a message out within the last
// second, or messages waiting for the peer's window) and every 200 ms once
// it has been idle for a second: an idle data channel ("input" while no one
// types) would otherwise wake its thread a hundred times a second, and the
// timers left then (heartbeat, a retransmission whose minimum is 200 ms)
// can fire that much later.
//
// Both ends connect at once (RFC 8841 §9.3 has no SCTP client or server);
// the ports come from a=sctp-port.
//
// Messages larger than what usrsctp hands over at once arrive in pieces and
// are joined here; one larger than maxMessageSize is dropped whole (the
// association carries on). Messages the send buffer cannot take yet wait in
// a queue of ours and go out as the peer acknowledges.
//
// Thread: one owner thread per association; not thread-safe. Not copyable
// or movable: usrsctp's registry points at the outbox.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/Error.h"
#include "common/Result.h"
#include "common/Time.h"
#include "rtc/sctp/ChannelMux.h"
#include "rtc/sctp/detail/Usrsctp.h"

struct socket;

namespace tavrin::rtc::sctp {

struct AssociationConfig {
  uint16_t localPort = 5000;   // our a=sctp-port
  uint16_t remotePort = 5000;  // the peer's a=sctp-port
  // Largest SCTP packet: one DTLS record inside a 1200-byte datagram, less
  // the record's header, explicit nonce and tag (13 + 8 + 16 bytes for
  // AES-GCM) and some slack.
  size_t mtu = 1152;
  // Largest message we accept (our a=max-message-size).
  size_t maxMessageSize = 262144;
  // Streams we ask for in each direction (RFC 8831 §6.2 suggests many).
  uint16_t streams = 1024;
};

struct AssociationUpEvent {
  uint16_t outboundStreams;
  uint16_t inboundStreams;
};
struct AssociationDownEvent {
  Error reason;
};
struct MessageEvent {
  uint16_t streamID;
  uint32_t ppid;
  Bytes data;
};
// A message larger than maxMessageSize was dropped.
struct MessageDroppedEvent {
  uint16_t streamID;
  size_t size;  // bytes seen before it was given up
};
struct StreamResetEvent {
  std::vector<uint16_t> streamIDs;
  bool incoming;  // the peer reset its side; else ours completed (or failed)
};
using AssociationEvent =
    std::variant<AssociationUpEvent, AssociationDownEvent, MessageEvent, MessageDroppedEvent, StreamResetEvent>;

class Association {
 public:
  static Result<std::unique_ptr<Association>> Create(const AssociationConfig& config);
  // Starts usrsctp's process-wide state now rather than with the first
  // association (the peer connection does it when it is made, so that the
  // data channel's set-up does not delay the connection). Idempotent.
  static void InitializeLibrary();
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Sends the INIT. Fails when called twice or when usrsctp refuses.
  Error Connect(SteadyTime now);
  void HandlePacket(ByteView packet, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  // Queues a message; it goes out as soon as the send buffer has room.
  Error Send(OutgoingMessage message);
  // Resets our outgoing side of a stream (RFC 6525), queued like a message
  // so that it follows what was sent before it.
  Error ResetStream(uint16_t streamID);
  // Aborts the association (no more packets are produced). Idempotent.
  void Close();

  std::optional<Bytes> PollTransmit() { return outbox_.Pop(); }
  std::optional<AssociationEvent> PollEvent();
  std::optional<SteadyTime> PollTimeout() const;

  static constexpr Nanoseconds kIdleAfter = std::chrono::seconds(1);
  static constexpr Nanoseconds kIdleTimerInterval = std::chrono::milliseconds(200);

  bool IsUp() const { return up_; }
  // Bytes waiting in our queue (not yet taken by usrsctp).
  size_t QueuedBytes() const { return queuedBytes_; }

 private:
  explicit Association(const AssociationConfig& config);
  Error init();
  void pump(SteadyTime now);
  void flushSends();
  void receiveAll();
  void onNotification(const uint8_t* data, size_t length);
  void onData(uint16_t streamID, uint32_t ppid, const uint8_t* data, size_t length, bool endOfRecord);
  void setDown(Error reason);

  using Pending = std::variant<OutgoingMessage, StreamResetRequest>;
  struct Partial {
    Bytes data;
    size_t seen = 0;
    bool dropping = false;
  };

  AssociationConfig config_;
  detail::Outbox outbox_;
  uint32_t addressID_ = 0;
  struct ::socket* socket_ = nullptr;
  bool connected_ = false;  // Connect was called
  bool up_ = false;
  bool down_ = false;
  std::optional<SteadyTime> lastTick_;
  std::optional<SteadyTime> lastActivity_;  // a packet in, a message out, or one waiting
  std::deque<Pending> sendQueue_;
  size_t queuedBytes_ = 0;
  std::map<uint16_t, Partial> partial_;  // by stream
  std::deque<AssociationEvent> events_;
  std::vector<uint8_t> receiveBuffer_;
};

}  // namespace tavrin::rtc::sctp
