#include "rtc/sctp/ChannelMux.h"
#include "rtc/sctp/detail/PopFront.h"

#include <algorithm>

namespace tavrin::rtc::sctp {

namespace {

// RFC 8831 §6.6: an empty message travels as one zero byte under its own
// PPID, because SCTP cannot carry an empty user message.
const Bytes kEmptyPayload{0};

}  // namespace

Result<ChannelID> ChannelMux::Create(const std::string& label, const ChannelOptions& options) {
  if (label.size() > 0xFFFF || options.protocol.size() > 0xFFFF) {
    return Error::New("data channel label or protocol longer than 65535 bytes");
  }
  if (closed_) return Error::New("SCTP association is closed");
  const ChannelID id = nextID_++;
  Channel& channel = channels_[id];
  channel.label = label;
  channel.protocol = options.protocol;
  channel.ordered = options.ordered;
  if (started_) announce(id, channel);
  return id;
}

void ChannelMux::Start(dtls::DTLSRole role, uint16_t outboundStreams, size_t remoteMaxMessageSize) {
  if (started_ || closed_) return;
  started_ = true;
  role_ = role;
  outboundStreams_ = outboundStreams;
  remoteMaxMessageSize_ = remoteMaxMessageSize;
  // Map order is creation order, so the first channel gets the lowest id.
  std::vector<ChannelID> pending;
  for (auto& [id, channel] : channels_) {
    if (channel.state == State::Pending) pending.push_back(id);
  }
  for (ChannelID id : pending) announce(id, channels_.at(id));
}

void ChannelMux::announce(ChannelID id, Channel& channel) {
  auto streamID = freeStreamID();
  if (!streamID) {
    failChannel(id, Error::New("no free SCTP stream for data channel \"" + channel.label + "\""));
    return;
  }
  DCEPOpen open;
  open.channelType = channel.ordered ? ChannelType::Reliable : ChannelType::ReliableUnordered;
  open.label = channel.label;
  open.protocol = channel.protocol;
  auto bytes = SerializeDCEPOpen(open);  // lengths were checked in Create
  channel.streamID = *streamID;
  channel.state = State::Open;
  // RFC 8832 §6: the OPEN goes out ordered and reliably.
  actions_.push_back(OutgoingMessage{*streamID, PPID::DCEP, std::move(bytes.value()), false});
  events_.push_back(ChannelOpenEvent{id});
}

std::optional<uint16_t> ChannelMux::freeStreamID() const {
  // RFC 8832 §6: the DTLS client takes even stream ids, the server odd ones.
  const uint32_t first = role_ == dtls::DTLSRole::Client ? 0 : 1;
  for (uint32_t sid = first; sid < outboundStreams_; sid += 2) {
    if (!byStream(static_cast<uint16_t>(sid))) return static_cast<uint16_t>(sid);
  }
  return std::nullopt;
}

std::optional<ChannelID> ChannelMux::byStream(uint16_t streamID) const {
  for (const auto& [id, channel] : channels_) {
    if (channel.streamID == streamID) return id;
  }
  return std::nullopt;
}

Error ChannelMux::Send(ChannelID id, ByteView data, bool binary) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closeReported) return Error::New("data channel is closed");
  Channel& channel = it->second;
  if (channel.state == State::Pending) return Error::New("data channel is not open");
  if (channel.state == State::Closing) return Error::New("data channel is closing");
  if (data.size() > remoteMaxMessageSize_) {
    return Error::New("message of " + std::to_string(data.size()) + " bytes exceeds the maximum message size " +
                      std::to_string(remoteMaxMessageSize_));
  }
  OutgoingMessage message;
  message.streamID = *channel.streamID;
  if (data.empty()) {
    message.ppid = binary ? PPID::BinaryEmpty : PPID::StringEmpty;
    message.data = kEmptyPayload;
  } else {
    message.ppid = binary ? PPID::Binary : PPID::String;
    message.data.assign(data.begin(), data.end());
  }
  // RFC 8832 §6: until the OPEN is acknowledged, messages go ordered so that
  // none overtakes it.
  message.unordered = !channel.ordered && channel.acked;
  actions_.push_back(std::move(message));
  return Error();
}

void ChannelMux::Close(ChannelID id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& channel = it->second;
  if (channel.state == State::Pending) {
    reportClosed(id, channel, Error());
    channels_.erase(it);
    return;
  }
  if (channel.state == State::Closing) return;
  channel.state = State::Closing;
  requestReset(channel);
}

void ChannelMux::requestReset(Channel& channel) {
  if (channel.resetRequested || !channel.streamID) return;
  channel.resetRequested = true;
  // RFC 8831 §6.7: closing is resetting our outgoing stream.
  actions_.push_back(StreamResetRequest{*channel.streamID});
}

void ChannelMux::HandleMessage(uint16_t streamID, uint32_t ppid, Bytes data) {
  if (ppid == static_cast<uint32_t>(PPID::DCEP)) {
    handleDCEP(streamID, data);
    return;
  }
  auto id = byStream(streamID);
  if (!id) return;  // no channel on this stream: nothing to deliver to
  Channel& channel = channels_.at(*id);
  if (channel.closeReported) return;
  // RFC 8832 §6: a user message also acknowledges the OPEN.
  channel.acked = true;
  switch (static_cast<PPID>(ppid)) {
    case PPID::String:
      events_.push_back(ChannelMessageEvent{*id, std::move(data), false});
      break;
    case PPID::Binary:
      events_.push_back(ChannelMessageEvent{*id, std::move(data), true});
      break;
    case PPID::StringEmpty:
      events_.push_back(ChannelMessageEvent{*id, {}, false});
      break;
    case PPID::BinaryEmpty:
      events_.push_back(ChannelMessageEvent{*id, {}, true});
      break;
    default:
      break;  // deprecated partial messages (52, 54) and unknown PPIDs: dropped
  }
}

void ChannelMux::handleDCEP(uint16_t streamID, ByteView data) {
  auto existing = byStream(streamID);
  auto message = ParseDCEP(data);
  if (!message.ok()) {
    // A malformed control message costs the channel it arrived on, nothing
    // more.
    if (existing) {
      failChannel(*existing, message.error());
    } else {
      rejectStream(streamID);
    }
    return;
  }
  if (std::holds_alternative<DCEPAck>(message.value())) {
    if (existing) channels_.at(*existing).acked = true;
    return;  // an ACK for nothing of ours is harmless
  }
  const auto& open = std::get<DCEPOpen>(message.value());
  if (existing) {
    failChannel(*existing, Error::New("DATA_CHANNEL_OPEN on a stream already in use"));
    return;
  }
  acceptRemoteOpen(streamID, open);
}

void ChannelMux::acceptRemoteOpen(uint16_t streamID, const DCEPOpen& open) {
  // RFC 8832 §6: the peer must open on the other parity; an OPEN on ours
  // could collide with a channel of ours and is refused.
  const bool peerParity = (streamID % 2 == 1) == (role_ == dtls::DTLSRole::Client);
  if (!started_ || !peerParity) {
    rejectStream(streamID);
    return;
  }
  const ChannelID id = nextID_++;
  Channel& channel = channels_[id];
  channel.label = open.label;
  channel.protocol = open.protocol;
  channel.ordered = !IsUnordered(open.channelType);
  channel.state = State::Open;
  channel.streamID = streamID;
  channel.acked = true;
  actions_.push_back(OutgoingMessage{streamID, PPID::DCEP, SerializeDCEPAck(), false});
  events_.push_back(RemoteChannelEvent{id, open.label, open.protocol, channel.ordered});
}

void ChannelMux::failChannel(ChannelID id, Error reason) {
  Channel& channel = channels_.at(id);
  if (channel.state != State::Closing) channel.state = State::Closing;
  requestReset(channel);
  reportClosed(id, channel, std::move(reason));
  if (!channel.streamID) channels_.erase(id);
}

void ChannelMux::rejectStream(uint16_t streamID) {
  // Resetting our side tells the peer its stream is not wanted (RFC 8831
  // §6.7); there is no channel to close here.
  actions_.push_back(StreamResetRequest{streamID});
}

void ChannelMux::reportClosed(ChannelID id, Channel& channel, Error reason) {
  if (channel.closeReported) return;
  channel.closeReported = true;
  events_.push_back(ChannelClosedEvent{id, std::move(reason)});
}

void ChannelMux::HandleIncomingReset(const std::vector<uint16_t>& streamIDs) {
  for (uint16_t sid : streamIDs) {
    auto id = byStream(sid);
    if (!id) continue;
    Channel& channel = channels_.at(*id);
    channel.incomingReset = true;
    channel.state = State::Closing;
    // RFC 8831 §6.7: the peer closed; reset our side in turn.
    requestReset(channel);
    reportClosed(*id, channel, Error());
    forgetIfDone(*id);
  }
}

void ChannelMux::HandleOutgoingReset(const std::vector<uint16_t>& streamIDs) {
  for (uint16_t sid : streamIDs) {
    auto id = byStream(sid);
    if (!id) continue;
    Channel& channel = channels_.at(*id);
    channel.outgoingReset = true;
    reportClosed(*id, channel, Error());
    forgetIfDone(*id);
  }
}

void ChannelMux::forgetIfDone(ChannelID id) {
  // The stream id is free for a new channel only once both sides are reset.
  const Channel& channel = channels_.at(id);
  if (channel.outgoingReset && channel.incomingReset) channels_.erase(id);
}

void ChannelMux::HandleAssociationClosed(const Error& reason) {
  for (auto& [id, channel] : channels_) reportClosed(id, channel, reason);
  channels_.clear();
  closed_ = true;
}

std::optional<MuxAction> ChannelMux::PollAction() {
  return detail::PopFront(actions_);
}

std::optional<ChannelEvent> ChannelMux::PollEvent() {
  return detail::PopFront(events_);
}

std::optional<uint16_t> ChannelMux::StreamID(ChannelID id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.streamID;
}

}  // namespace tavrin::rtc::sctp
