/*
 * Connects the SCTP transport to DTLS below it and to the peer connection above. Incoming records
 * go straight into SCTP through the sink, while outgoing packets and events wait inside SCTP until
 * Flush sends the packets and translates the events for PollEvent. Configure must come before the
 * Connected state is handled, because the association starts only with the remote parameters in
 * hand. Calls that give SCTP something to do therefore need a Flush after them.
 */
#include "rtc/pc/DataChannels.h"

#include "common/Log.h"
#include "common/LogText.h"
#include "common/Str.h"

namespace tavrin::rtc::pc {

DataChannels::DataChannels(Transport& transport) : transport_(transport) {
  // The sink captures this, so the object must outlive the transport's use of it.
  transport_.SetApplicationDataSink(
      [this](std::span<const uint8_t> record, SteadyTime now) { sctp_.HandlePacket(record, now); });
}

Result<sctp::ChannelID> DataChannels::Create(const std::string& label, const sctp::ChannelOptions& options) {
  Result<sctp::ChannelID> id = sctp_.CreateChannel(label, options);
  // Keeps the label for the log line in admit; a failed creation leaves no inbox behind.
  if (id) inboxes_[*id].label = label;
  return id;
}

Error DataChannels::Send(sctp::ChannelID id, const sctp::DataChannelMessage& message) {
  return sctp_.Send(id, message.data, message.binary);
}

void DataChannels::CloseChannel(sctp::ChannelID id) { sctp_.CloseChannel(id); }

void DataChannels::Configure(std::optional<sdp::SCTPParameters> remote, dtls::DTLSRole role) {
  remote_ = remote;
  role_ = role;
}

void DataChannels::HandleDTLSState(dtls::DTLSState state, SteadyTime now) {
  // The Started test keeps a repeated Connected from starting a second association. Without remote
  // parameters no data-channel section was accepted, and nothing starts.
  if (state == dtls::DTLSState::Connected && remote_ && !sctp_.Started()) {
    sctp::SCTPTransportConfig config;
    config.association.localPort = kLocalSCTP.Port;
    config.association.remotePort = remote_->Port;
    config.association.maxMessageSize = kLocalSCTP.MaxMessageSize;
    config.role = role_;
    // Two separate limits: the association gets our own 262144 bytes, this one is what the viewer
    // announced.
    config.remoteMaxMessageSize = remote_->MaxMessageSize;
    if (Error err = sctp_.Start(config, now)) {
      Log(Cat("[WebRTC] SCTP start failed: ", err));
      sctp_.Close();
    }
  } else if (state == dtls::DTLSState::Closed || state == dtls::DTLSState::Failed) {
    sctp_.Close();
  }
}

void DataChannels::HandleTimeout(SteadyTime now) { sctp_.HandleTimeout(now); }

void DataChannels::Close() {
  // Set before closing, so that the state event a later Flush picks up is not logged as a failure.
  closing_ = true;
  sctp_.Close();
}

void DataChannels::Flush(SteadyTime now) {
  while (std::optional<sctp::Bytes> packet = sctp_.PollTransmit()) {
    // Before DTLS is up (or after it closed) there is nothing to carry the
    // packet; SCTP retransmits what matters.
    (void)transport_.SendApplicationData(*packet, now);
  }
  while (std::optional<sctp::SCTPEvent> e = sctp_.PollEvent()) {
    if (auto* open = std::get_if<sctp::ChannelOpenEvent>(&*e)) {
      events_.push_back(DataChannelOpened{open->id, sctp_.MaxMessageSize()});
    } else if (auto* remote = std::get_if<sctp::RemoteChannelEvent>(&*e)) {
      inboxes_[remote->id].label = remote->label;
      events_.push_back(DataChannelArrived{remote->id, remote->label, {remote->ordered, remote->protocol},
                                           sctp_.MaxMessageSize()});
    } else if (auto* m = std::get_if<sctp::ChannelMessageEvent>(&*e)) {
      if (std::optional<sctp::DataChannelMessage> message = admit(*m)) {
        events_.push_back(DataChannelMessageReceived{m->id, std::move(*message)});
      }
    } else if (auto* closed = std::get_if<sctp::ChannelClosedEvent>(&*e)) {
      if (closed->reason) Log(Cat("[WebRTC] Data channel closed: ", closed->reason));
      // Messages already in events_ hold their own backlog entries and are still delivered, ahead
      // of the closed event.
      inboxes_.erase(closed->id);
      events_.push_back(DataChannelClosed{closed->id});
    } else if (auto* state = std::get_if<sctp::SCTPStateEvent>(&*e)) {
      if (!state->connected && state->error && !closing_) {
        Log(Cat("[WebRTC] SCTP association ended: ", state->error));
      }
    }
  }
}

std::optional<sctp::DataChannelMessage> DataChannels::admit(sctp::ChannelMessageEvent& m) {
  // Creates an inbox with an empty label if the channel has none yet.
  Inbox& inbox = inboxes_[m.id];
  std::shared_ptr<sctp::ReceiveBacklog::Entry> entry = inbox.backlog->Admit(m.data.size());
  if (!entry) {
    // Logs on the change to dropping only: accepted, dropped, dropped, accepted, dropped gives two
    // log lines, for the second and the fifth message.
    if (!inbox.dropping) {
      const sctp::ReceiveBacklog::Counts c = inbox.backlog->Snapshot();
      Log(Cat("[WebRTC] Data channel \"", EscapeLogText(inbox.label), "\": ", c.messages, " messages (", c.bytes,
              " bytes) wait for its handler; dropping received messages until it catches up (",
              c.droppedMessages, " dropped so far)"));
    }
    inbox.dropping = true;
    return std::nullopt;
  }
  inbox.dropping = false;
  sctp::DataChannelMessage message(std::move(m.data), m.binary);
  // The entry travels with the message, so it lives until the last holder of the message lets go,
  // not until this call ends.
  message.backlogEntry = std::move(entry);
  return message;
}

// Hands out one event per call, oldest first, and an empty optional when none is left.
std::optional<DataChannelEvent> DataChannels::PollEvent() {
  std::optional<DataChannelEvent> out;
  if (events_.empty()) return out;
  out.emplace(std::move(events_.front()));
  events_.pop_front();
  return out;
}

}  // namespace tavrin::rtc::pc
