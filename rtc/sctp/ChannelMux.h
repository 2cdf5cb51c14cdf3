// ChannelMux: the data channels of one SCTP association (RFC 8831, RFC 8832)
// as a pure state machine. It knows nothing of usrsctp: SCTP messages, stream
// resets and the association's start go in; messages to send, stream resets
// to request and channel events come out. SCTPTransport feeds it from the
// association.
//
// Channels are named by a ChannelID of ours, given when the channel is
// created, because a channel created before the association is up has no
// stream id yet: the stream id depends on the DTLS role (RFC 8832 §6: the
// DTLS client uses even ids, the server odd ones).
//
// Thread: the owner's (the peer connection's network thread); not
// thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/Error.h"
#include "common/Result.h"
#include "rtc/dtls/DTLSTransport.h"
#include "rtc/sctp/DCEP.h"

namespace tavrin::rtc::sctp {

using ChannelID = uint32_t;

// RTCDataChannelInit as far as we support it: in-band negotiated, reliable.
struct ChannelOptions {
  bool ordered = true;
  std::string protocol;
};

// An SCTP user message to send on a stream.
struct OutgoingMessage {
  uint16_t streamID;
  PPID ppid;
  Bytes data;
  bool unordered = false;
};
// Reset our outgoing side of a stream (RFC 6525 §4.1), which closes a channel
// (RFC 8831 §6.7).
struct StreamResetRequest {
  uint16_t streamID;
};
using MuxAction = std::variant<OutgoingMessage, StreamResetRequest>;

// A channel we created is open: its OPEN went out (RFC 8832 §6 lets the
// opener send at once).
struct ChannelOpenEvent {
  ChannelID id;
};
// The peer opened a channel; it is open from here on.
struct RemoteChannelEvent {
  ChannelID id;
  std::string label;
  std::string protocol;
  bool ordered;
};
struct ChannelMessageEvent {
  ChannelID id;
  Bytes data;
  bool binary;
};
struct ChannelClosedEvent {
  ChannelID id;
  Error reason;  // nil for an orderly close
};
using ChannelEvent = std::variant<ChannelOpenEvent, RemoteChannelEvent, ChannelMessageEvent, ChannelClosedEvent>;

class ChannelMux {
 public:
  ChannelMux() = default;
  ChannelMux(const ChannelMux&) = delete;
  ChannelMux& operator=(const ChannelMux&) = delete;

  // A new channel of ours; it opens once the association is up.
  Result<ChannelID> Create(const std::string& label, const ChannelOptions& options);
  // The association is up: stream ids are handed out by role below
  // outboundStreams, pending channels announce themselves.
  void Start(dtls::DTLSRole role, uint16_t outboundStreams, size_t remoteMaxMessageSize);
  // Queues one message; errors when the channel is not open or the message
  // is larger than the peer accepts.
  Error Send(ChannelID id, ByteView data, bool binary);
  // Starts the closing handshake; idempotent.
  void Close(ChannelID id);

  // One whole SCTP user message that arrived on a stream.
  void HandleMessage(uint16_t streamID, uint32_t ppid, Bytes data);
  // The peer reset its outgoing side of these streams.
  void HandleIncomingReset(const std::vector<uint16_t>& streamIDs);
  // Our outgoing reset of these streams completed (or was refused: the
  // channel is given up either way).
  void HandleOutgoingReset(const std::vector<uint16_t>& streamIDs);
  // The association ended: every channel closes.
  void HandleAssociationClosed(const Error& reason);

  std::optional<MuxAction> PollAction();
  std::optional<ChannelEvent> PollEvent();

  std::optional<uint16_t> StreamID(ChannelID id) const;
  size_t ChannelCount() const { return channels_.size(); }

 private:
  enum class State { Pending, Open, Closing };
  struct Channel {
    std::string label;
    std::string protocol;
    bool ordered = true;
    State state = State::Pending;
    std::optional<uint16_t> streamID;
    bool acked = false;           // an ACK or a user message came back (RFC 8832 §6)
    bool closeReported = false;   // ChannelClosedEvent given
    bool outgoingReset = false;   // our side is reset
    bool incomingReset = false;   // the peer's side is reset
    bool resetRequested = false;
  };

  void announce(ChannelID id, Channel& channel);
  std::optional<uint16_t> freeStreamID() const;
  std::optional<ChannelID> byStream(uint16_t streamID) const;
  void handleDCEP(uint16_t streamID, ByteView data);
  void acceptRemoteOpen(uint16_t streamID, const DCEPOpen& open);
  void failChannel(ChannelID id, Error reason);
  void rejectStream(uint16_t streamID);
  void requestReset(Channel& channel);
  void reportClosed(ChannelID id, Channel& channel, Error reason);
  void forgetIfDone(ChannelID id);

  std::map<ChannelID, Channel> channels_;
  ChannelID nextID_ = 1;
  bool started_ = false;
  bool closed_ = false;
  dtls::DTLSRole role_ = dtls::DTLSRole::Client;
  uint16_t outboundStreams_ = 0;
  size_t remoteMaxMessageSize_ = 0;
  std::deque<MuxAction> actions_;
  std::deque<ChannelEvent> events_;
};

}  // namespace tavrin::rtc::sctp
