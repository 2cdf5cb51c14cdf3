#include "rtc/sctp/SCTPTransport.h"
#include "rtc/sctp/detail/PopFront.h"

#include <algorithm>

namespace tavrin::rtc::sctp {

namespace {

// A peer that declares no limit (a=max-message-size:0) still gets messages
// no larger than we accept ourselves: usrsctp needs a whole message in its
// send buffer at once.
constexpr size_t kSendLimit = 262144;

}  // namespace

Result<ChannelID> SCTPTransport::CreateChannel(const std::string& label, const ChannelOptions& options) {
  if (closed_) return Error::New("SCTP transport is closed");
  auto id = mux_.Create(label, options);
  drive();
  return id;
}

Error SCTPTransport::Send(ChannelID id, ByteView data, bool binary) {
  Error err = mux_.Send(id, data, binary);
  drive();
  return err;
}

void SCTPTransport::CloseChannel(ChannelID id) {
  mux_.Close(id);
  drive();
}

Error SCTPTransport::Start(const SCTPTransportConfig& config, SteadyTime now) {
  if (closed_) return Error::New("SCTP transport is closed");
  if (association_) return Error::New("SCTP transport already started");
  auto association = Association::Create(config.association);
  if (!association.ok()) return association.error();
  association_ = std::move(association.value());
  role_ = config.role;
  maxSend_ = config.remoteMaxMessageSize == 0 ? kSendLimit : std::min(config.remoteMaxMessageSize, kSendLimit);
  Error err = association_->Connect(now);
  drive();
  return err;
}

void SCTPTransport::HandlePacket(ByteView packet, SteadyTime now) {
  if (!association_) return;
  association_->HandlePacket(packet, now);
  drive();
}

void SCTPTransport::HandleTimeout(SteadyTime now) {
  if (!association_) return;
  association_->HandleTimeout(now);
  drive();
}

void SCTPTransport::Close() {
  if (closed_) return;
  closed_ = true;
  if (association_) association_->Close();
  mux_.HandleAssociationClosed(Error());
  drive();
}

void SCTPTransport::drive() {
  // Pass work between the two until neither has anything left: the mux's
  // messages go to the association, whose arrivals may make the mux answer.
  for (bool progress = true; progress;) {
    progress = false;
    while (auto action = mux_.PollAction()) {
      progress = true;
      if (!association_) continue;  // only possible after Close: nothing to carry it
      if (auto* message = std::get_if<OutgoingMessage>(&*action)) {
        (void)association_->Send(std::move(*message));  // fails only once closed
      } else {
        (void)association_->ResetStream(std::get<StreamResetRequest>(*action).streamID);
      }
    }
    while (association_) {
      auto event = association_->PollEvent();
      if (!event) break;
      progress = true;
      std::visit(
          [this](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, AssociationUpEvent>) {
              mux_.Start(role_, e.outboundStreams, maxSend_);
              events_.push_back(SCTPStateEvent{true, Error()});
            } else if constexpr (std::is_same_v<T, AssociationDownEvent>) {
              mux_.HandleAssociationClosed(e.reason);
              events_.push_back(SCTPStateEvent{false, e.reason});
            } else if constexpr (std::is_same_v<T, MessageEvent>) {
              mux_.HandleMessage(e.streamID, e.ppid, std::move(e.data));
            } else if constexpr (std::is_same_v<T, MessageDroppedEvent>) {
              // Already dropped whole by the association; the channel goes on.
            } else if constexpr (std::is_same_v<T, StreamResetEvent>) {
              if (e.incoming) {
                mux_.HandleIncomingReset(e.streamIDs);
              } else {
                mux_.HandleOutgoingReset(e.streamIDs);
              }
            }
          },
          *event);
    }
    while (auto event = mux_.PollEvent()) {
      progress = true;
      std::visit([this](auto& e) { events_.push_back(std::move(e)); }, *event);
    }
  }
}

std::optional<Bytes> SCTPTransport::PollTransmit() {
  if (!association_) return std::nullopt;
  return association_->PollTransmit();
}

std::optional<SCTPEvent> SCTPTransport::PollEvent() {
  return detail::PopFront(events_);
}

std::optional<SteadyTime> SCTPTransport::PollTimeout() const {
  if (!association_) return std::nullopt;
  return association_->PollTimeout();
}

}  // namespace tavrin::rtc::sctp
