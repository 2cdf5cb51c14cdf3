// The hub's data-channel part: the SCTP transport of a peer connection
// carried as DTLS application data (RFC 8261), started once the answer has
// accepted a data-channel section and DTLS is connected.
//
// Sans-I/O like the rest of the hub: SCTP packets reach it through the
// transport's application-data sink; what it has to send waits until the
// hub's next Flush, so no DTLS call re-enters the DTLS pump that delivered
// the packet.
//
// Received messages wait for their channel's handler on the event thread;
// each channel's backlog (sctp::ReceiveBacklog, 4096 messages or 1 MiB) is
// admitted here, so a viewer that sends faster than the handler takes
// costs dropped messages, counted and logged once per burst, not memory.
//
// Threads: the peer connection's socket thread, like the hub that owns it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rtc/dtls/DTLSTransport.h"
#include "rtc/pc/Transport.h"
#include "rtc/sctp/DataChannel.h"
#include "rtc/sctp/SCTPTransport.h"
#include "rtc/sdp/Answer.h"

namespace tavrin::rtc::pc {

// A channel of ours opened; messages up to maxMessageSize may be sent.
struct DataChannelOpened {
  sctp::ChannelID id;
  size_t maxMessageSize;
};
// The viewer opened a channel (already open).
struct DataChannelArrived {
  sctp::ChannelID id;
  std::string label;
  sctp::ChannelOptions options;
  size_t maxMessageSize;
};
struct DataChannelMessageReceived {
  sctp::ChannelID id;
  sctp::DataChannelMessage message;
};
struct DataChannelClosed {
  sctp::ChannelID id;
};
using DataChannelEvent = std::variant<DataChannelOpened, DataChannelArrived, DataChannelMessageReceived,
                                      DataChannelClosed>;

class DataChannels {
 public:
  // Our side of every data-channel section we accept.
  static constexpr sdp::SCTPParameters kLocalSCTP{5000, 262144};

  explicit DataChannels(Transport& transport);
  DataChannels(const DataChannels&) = delete;
  DataChannels& operator=(const DataChannels&) = delete;

  Result<sctp::ChannelID> Create(const std::string& label, const sctp::ChannelOptions& options);
  Error Send(sctp::ChannelID id, const sctp::DataChannelMessage& message);
  void CloseChannel(sctp::ChannelID id);

  // The answer is set: the viewer's SCTP parameters when a data-channel
  // section was accepted, and our DTLS role.
  void Configure(std::optional<sdp::SCTPParameters> remote, dtls::DTLSRole role);
  // The DTLS state changed: connected starts the association, closed or
  // failed ends it.
  void HandleDTLSState(dtls::DTLSState state, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  // Aborts the association and closes every channel. Idempotent.
  void Close();

  // Sends what SCTP produced over DTLS and turns its events into ours.
  void Flush(SteadyTime now);
  std::optional<DataChannelEvent> PollEvent();
  std::optional<SteadyTime> PollTimeout() const { return sctp_.PollTimeout(); }

 private:
  Transport& transport_;
  sctp::SCTPTransport sctp_;
  std::optional<sdp::SCTPParameters> remote_;
  dtls::DTLSRole role_ = dtls::DTLSRole::Client;
  struct Inbox {
    std::string label;
    std::shared_ptr<sctp::ReceiveBacklog> backlog = sctp::ReceiveBacklog::Create({});
    bool dropping = false;  // the last message found the backlog full
  };
  // A received message for its channel's handler, if its backlog has room.
  std::optional<sctp::DataChannelMessage> admit(sctp::ChannelMessageEvent& message);

  bool closing_ = false;  // our own Close: its end is not news
  std::map<sctp::ChannelID, Inbox> inboxes_;
  std::deque<DataChannelEvent> events_;
};

}  // namespace tavrin::rtc::pc
