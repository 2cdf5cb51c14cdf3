// SCTPTransport: the data channels of one peer connection, the piece the
// peer connection drives. It joins ChannelMux (DCEP and channel state) to an
// Association (usrsctp) and passes the association's packets to and from
// the DTLS transport.
//
// Channels can be created from the start; the association begins with
// Start, once DTLS is connected and the DTLS role and the peer's SDP
// parameters are known. Before that, channels wait as "connecting".
//
// Thread: the peer connection's network thread; not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "common/Error.h"
#include "common/Result.h"
#include "common/Time.h"
#include "rtc/dtls/DTLSTransport.h"
#include "rtc/sctp/Association.h"
#include "rtc/sctp/ChannelMux.h"

namespace tavrin::rtc::sctp {

struct SCTPTransportConfig {
  AssociationConfig association;
  dtls::DTLSRole role = dtls::DTLSRole::Client;
  // The peer's a=max-message-size; RFC 8841 §6.1: 64 KiB when absent, and
  // 0 means "no limit" (we then keep to our send buffer).
  size_t remoteMaxMessageSize = 65536;
};

// The association came up (connected) or ended (with why).
struct SCTPStateEvent {
  bool connected;
  Error error;
};
using SCTPEvent = std::variant<ChannelOpenEvent, RemoteChannelEvent, ChannelMessageEvent, ChannelClosedEvent,
                               SCTPStateEvent>;

class SCTPTransport {
 public:
  SCTPTransport() = default;
  SCTPTransport(const SCTPTransport&) = delete;
  SCTPTransport& operator=(const SCTPTransport&) = delete;

  Result<ChannelID> CreateChannel(const std::string& label, const ChannelOptions& options);
  Error Send(ChannelID id, ByteView data, bool binary);
  void CloseChannel(ChannelID id);

  // Creates the association and sends its INIT. Fails when called twice or
  // when usrsctp refuses.
  Error Start(const SCTPTransportConfig& config, SteadyTime now);
  // One SCTP packet that arrived as DTLS application data.
  void HandlePacket(ByteView packet, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  // Aborts the association and closes every channel. Idempotent.
  void Close();

  // SCTP packets to send as DTLS application data.
  std::optional<Bytes> PollTransmit();
  std::optional<SCTPEvent> PollEvent();
  std::optional<SteadyTime> PollTimeout() const;

  bool Started() const { return association_ != nullptr; }
  // Largest message Send accepts, once started.
  size_t MaxMessageSize() const { return maxSend_; }
  const ChannelMux& Mux() const { return mux_; }

 private:
  void drive();

  ChannelMux mux_;
  std::unique_ptr<Association> association_;
  dtls::DTLSRole role_ = dtls::DTLSRole::Client;
  size_t maxSend_ = 0;
  bool closed_ = false;
  std::deque<SCTPEvent> events_;
};

}  // namespace tavrin::rtc::sctp
