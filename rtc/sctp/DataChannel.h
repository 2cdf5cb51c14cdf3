// DataChannel: the application's handle on one data channel
// (RTCDataChannel). The peer connection makes it and keeps the channel's
// protocol state on its network thread (SCTPTransport); this object holds
// what the application sees: the ready state, its handlers and the sending
// entry points.
//
// Threads: Send*, Close, State and the On* setters may be called from any
// thread. The peer connection calls Deliver* on its event thread, so the
// handlers run there, one at a time, never under a lock of ours (a handler
// may call Send or Close). Shared (shared_ptr) because both the application
// and the peer connection hold it, and either may let go first.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/Error.h"
#include "rtc/sctp/ChannelMux.h"
#include "rtc/sctp/ReceiveBacklog.h"

namespace tavrin::rtc::sctp {

// What a DataChannel needs from the peer connection carrying it. Both calls
// only queue work for the network thread and return at once.
class DataChannelHost {
 public:
  virtual ~DataChannelHost() = default;
  virtual void PostSend(ChannelID id, Bytes data, bool binary) = 0;
  virtual void PostClose(ChannelID id) = 0;
};

struct DataChannelMessage {
  DataChannelMessage() = default;
  DataChannelMessage(Bytes data, bool binary) : data(std::move(data)), binary(binary) {}

  Bytes data;
  bool binary = false;  // else text (UTF-8)
  // A received message's room in its channel's backlog, given back when the
  // channel hands the message to its handler.
  std::shared_ptr<ReceiveBacklog::Entry> backlogEntry;

  std::string_view Text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// RTCDataChannelState.
enum class DataChannelState { Connecting, Open, Closing, Closed };
// "connecting", "open", "closing", "closed".
std::string_view DataChannelStateName(DataChannelState state);

class DataChannel {
 public:
  DataChannel(ChannelID id, std::string label, ChannelOptions options, std::weak_ptr<DataChannelHost> host);
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const { return label_; }
  const std::string& Protocol() const { return options_.protocol; }
  bool Ordered() const { return options_.ordered; }
  DataChannelState State() const;

  void OnOpen(std::function<void()> handler);
  void OnClose(std::function<void()> handler);
  void OnMessage(std::function<void(const DataChannelMessage&)> handler);

  // Received messages waiting for the message handler, and those dropped
  // because it fell behind (see ReceiveBacklog); zero until the first
  // message arrives.
  ReceiveBacklog::Counts ReceiveCounts() const;

  // Errors when the channel is not open or the message is larger than the
  // peer's maximum; never blocks on the network.
  Error SendText(std::string_view text);
  Error SendBinary(ByteView data);
  // Starts closing (RFC 8831 §6.7); the close handler runs once it is done.
  // Idempotent.
  void Close();

  // For the peer connection, on its event thread.
  ChannelID ID() const { return id_; }
  void DeliverOpen(size_t maxMessageSize);
  void DeliverMessage(const DataChannelMessage& message);
  void DeliverClosed();

 private:
  Error send(ByteView data, bool binary);

  const ChannelID id_;
  const std::string label_;
  const ChannelOptions options_;
  const std::weak_ptr<DataChannelHost> host_;

  mutable std::mutex mu_;  // guards everything below
  DataChannelState state_ = DataChannelState::Connecting;
  size_t maxMessageSize_ = 0;
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
  std::function<void(const DataChannelMessage&)> onMessage_;
  std::shared_ptr<ReceiveBacklog> backlog_;  // from the first message on
};

}  // namespace tavrin::rtc::sctp
