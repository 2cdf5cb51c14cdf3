/*
 * Keeps the application's view of a channel in step with the peer connection. Sends and closes are
 * checked against the state under the lock, then posted to the host; the Deliver calls bring
 * results back, move the state forward and run the handlers. State only advances from Connecting
 * towards Closed, though it may skip steps. Each handler is copied under the lock and called after
 * it is released, because the mutex is not recursive and a handler may call back into the channel.
 */
#include "rtc/sctp/DataChannel.h"

namespace tavrin::rtc::sctp {

std::string_view DataChannelStateName(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "closed";
}

DataChannel::DataChannel(ChannelID id, std::string label, ChannelOptions options,
                         std::weak_ptr<DataChannelHost> host)
    : id_(id), label_(std::move(label)), options_(std::move(options)), host_(std::move(host)) {}

DataChannelState DataChannel::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void DataChannel::OnOpen(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onOpen_ = std::move(handler);
}

void DataChannel::OnClose(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(handler);
}

void DataChannel::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(handler);
}

Error DataChannel::SendText(std::string_view text) {
  return send(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
}

Error DataChannel::SendBinary(ByteView data) { return send(data, true); }

Error DataChannel::send(ByteView data, bool binary) {
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::Connecting) return Error::New("data channel \"" + label_ + "\" is not open");
    if (state_ != DataChannelState::Open) return Error::New("data channel \"" + label_ + "\" is closed");
    // The limit is 0 until DeliverOpen sets it, so the state checks have to come first.
    if (data.size() > maxMessageSize_) {
      return Error::New("message of " + std::to_string(data.size()) + " bytes exceeds the maximum message size " +
                        std::to_string(maxMessageSize_));
    }
  }
  auto host = host_.lock();
  if (!host) return Error::New("data channel \"" + label_ + "\" is closed");
  // The bytes are copied because the caller's view may be gone by the time the network thread
  // sends them. Success means only that the message was handed to the host.
  host->PostSend(id_, Bytes(data.begin(), data.end()), binary);
  return Error();
}

void DataChannel::Close() {
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::Closing || state_ == DataChannelState::Closed) return;
    // Set before posting, so that later sends fail at once and a second Close posts nothing.
    // Closing from Connecting also lands here, and a late DeliverOpen then leaves the state alone.
    state_ = DataChannelState::Closing;
  }
  if (auto host = host_.lock()) {
    host->PostClose(id_);
  } else {
    std::lock_guard lock(mu_);
    state_ = DataChannelState::Closed;  // nothing left to close it
  }
}

void DataChannel::DeliverOpen(size_t maxMessageSize) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (state_ != DataChannelState::Connecting) return;  // closed meanwhile
    state_ = DataChannelState::Open;
    maxMessageSize_ = maxMessageSize;
    handler = onOpen_;
  }
  if (handler) handler();
}

ReceiveBacklog::Counts DataChannel::ReceiveCounts() const {
  std::shared_ptr<ReceiveBacklog> backlog;
  {
    std::lock_guard lock(mu_);
    backlog = backlog_;
  }
  return backlog ? backlog->Snapshot() : ReceiveBacklog::Counts{};
}

void DataChannel::DeliverMessage(const DataChannelMessage& message) {
  std::function<void(const DataChannelMessage&)> handler;
  // Handed over (or discarded below): the message no longer waits, however
  // long the handler takes with it or whatever copies it keeps.
  if (message.backlogEntry) message.backlogEntry->Release();
  {
    std::lock_guard lock(mu_);
    // Done before the state check, so that ReceiveCounts works even if the first message is
    // discarded.
    if (!backlog_ && message.backlogEntry) backlog_ = message.backlogEntry->Backlog();
    // W3C: a message that arrives once closing has begun is discarded.
    if (state_ != DataChannelState::Open) return;
    handler = onMessage_;
  }
  // With no handler set the message is dropped, not kept for a later OnMessage.
  if (handler) handler(message);
}

void DataChannel::DeliverClosed() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    // Lets the close handler run at most once. Any other state is accepted, so a channel that
    // fails while Connecting still reports its close.
    if (state_ == DataChannelState::Closed) return;
    state_ = DataChannelState::Closed;
    handler = onClose_;
  }
  if (handler) handler();
}

}  // namespace tavrin::rtc::sctp
