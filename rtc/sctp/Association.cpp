#include "rtc/sctp/Association.h"
#include "rtc/sctp/detail/PacketCheck.h"
#include "rtc/sctp/detail/PopFront.h"

#include <usrsctp.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace tavrin::rtc::sctp {

namespace {

// One usrsctp_recvv call reads at most this much; larger messages come in
// pieces and are joined.
constexpr size_t kReceiveChunk = 64 * 1024;
// Socket buffers: the receive buffer sets the window we advertise; the send
// buffer must hold a whole message of the largest size we allow.
constexpr int kReceiveBuffer = 1024 * 1024;
constexpr int kSendBuffer = 1024 * 1024;
// RFC 9260 §3.1.
constexpr size_t kCommonHeaderSize = 12;

// usrsctp keeps ports and PPIDs in network byte order. Between host and
// network order is the same swap both ways; done here rather than with
// htons/ntohl, whose header differs between the platforms.
constexpr uint16_t NetworkOrder16(uint16_t v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}
constexpr uint32_t NetworkOrder32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

void* AddressOf(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

sockaddr_conn ConnAddress(uint32_t id, uint16_t port) {
  sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = NetworkOrder16(port);
  address.sconn_addr = AddressOf(id);
  return address;
}

Error Errno(std::string_view what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

template <class T>
Error SetOption(struct ::socket* s, int level, int name, const T& value, std::string_view what) {
  if (usrsctp_setsockopt(s, level, name, &value, sizeof(value)) != 0) return Errno(what);
  return Error();
}

}  // namespace

Result<std::unique_ptr<Association>> Association::Create(const AssociationConfig& config) {
  if (config.maxMessageSize == 0 || config.streams == 0 || config.mtu < 576) {
    return Error::New("invalid SCTP association configuration");
  }
  std::unique_ptr<Association> association(new Association(config));
  if (Error err = association->init()) return Error::Wrap("failed to create SCTP association: ", err);
  return association;
}

void Association::InitializeLibrary() { (void)detail::Usrsctp::Instance(); }

Association::Association(const AssociationConfig& config) : config_(config), receiveBuffer_(kReceiveChunk) {}

Error Association::init() {
  auto& lib = detail::Usrsctp::Instance();
  auto lock = lib.Lock();
  addressID_ = lib.Register(&outbox_);
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (socket_ == nullptr) return Errno("usrsctp_socket");
  if (usrsctp_set_non_blocking(socket_, 1) != 0) return Errno("non-blocking");

  // Closing aborts at once: the DTLS transport goes away right after.
  linger lingerOption{1, 0};
  if (Error err = SetOption(socket_, SOL_SOCKET, SO_LINGER, lingerOption, "SO_LINGER")) return err;
  if (Error err = SetOption(socket_, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer, "SO_RCVBUF")) return err;
  if (Error err = SetOption(socket_, SOL_SOCKET, SO_SNDBUF, kSendBuffer, "SO_SNDBUF")) return err;
  // RFC 8831 §6.7 closes channels by resetting streams (RFC 6525).
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  if (Error err = SetOption(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset")) return err;
  const int on = 1;
  if (Error err = SetOption(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO")) return err;
  // Interactive messages: no Nagle-style bundling delay.
  if (Error err = SetOption(socket_, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY")) return err;
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (Error err = SetOption(socket_, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT")) return err;
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = config_.streams;
  init.sinit_max_instreams = config_.streams;
  if (Error err = SetOption(socket_, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG")) return err;

  sockaddr_conn local = ConnAddress(addressID_, config_.localPort);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return Errno("bind");
  return Error();
}

Association::~Association() {
  Close();
  auto& lib = detail::Usrsctp::Instance();
  auto lock = lib.Lock();
  if (addressID_ != 0) lib.Deregister(addressID_);
}

Error Association::Connect(SteadyTime now) {
  if (connected_) return Error::New("SCTP association already started");
  if (socket_ == nullptr) return Error::New("SCTP association is closed");
  connected_ = true;
  auto& lib = detail::Usrsctp::Instance();
  auto lock = lib.Lock();
  lib.AdvanceTimers(now);
  lastTick_ = now;
  lastActivity_ = now;
  sockaddr_conn remote = ConnAddress(addressID_, config_.remotePort);
  // Non-blocking: EINPROGRESS means the INIT went out.
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    return Errno("SCTP connect");
  }
  // A fixed path MTU: the path is a DTLS transport whose datagram size we
  // chose, so there is nothing to discover (RFC 8261 §5).
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof(remote));
  params.spp_flags = SPP_PMTUD_DISABLE;
  // usrsctp counts the path MTU without the 12-byte common header for
  // AF_CONN addresses (measured: 1152 gave 1164-byte packets).
  params.spp_pathmtu = static_cast<uint32_t>(config_.mtu - kCommonHeaderSize);
  if (Error err = SetOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params, "path MTU")) return err;
  return Error();
}

void Association::HandlePacket(ByteView packet, SteadyTime now) {
  if (socket_ == nullptr || packet.empty()) return;
  if (!detail::InitParametersWellFormed(packet)) return;  // would hang usrsctp (detail/PacketCheck.h)
  auto& lib = detail::Usrsctp::Instance();
  auto lock = lib.Lock();
  // usrsctp checks the CRC32c and drops what does not parse.
  usrsctp_conninput(AddressOf(addressID_), packet.data(), packet.size(), 0);
  lastActivity_ = now;
  pump(now);
}

void Association::HandleTimeout(SteadyTime now) {
  if (socket_ == nullptr) return;
  auto& lib = detail::Usrsctp::Instance();
  auto lock = lib.Lock();
  pump(now);
}

void Association::pump(SteadyTime now) {
  detail::Usrsctp::Instance().AdvanceTimers(now);
  lastTick_ = now;
  receiveAll();
  flushSends();
  if (!sendQueue_.empty()) lastActivity_ = now;  // waiting for the peer's window
}

Error Association::Send(OutgoingMessage message) {
  if (socket_ == nullptr || down_) return Error::New("SCTP association is closed");
  if (message.data.size() > kSendBuffer) return Error::New("message larger than the SCTP send buffer");
  queuedBytes_ += message.data.size();
  sendQueue_.push_back(std::move(message));
  lastActivity_ = lastTick_;
  if (up_) {
    auto lock = detail::Usrsctp::Instance().Lock();
    flushSends();
  }
  return Error();
}

Error Association::ResetStream(uint16_t streamID) {
  if (socket_ == nullptr || down_) return Error::New("SCTP association is closed");
  sendQueue_.push_back(StreamResetRequest{streamID});
  lastActivity_ = lastTick_;
  if (up_) {
    auto lock = detail::Usrsctp::Instance().Lock();
    flushSends();
  }
  return Error();
}

void Association::flushSends() {
  while (up_ && !sendQueue_.empty()) {
    Pending& next = sendQueue_.front();
    if (auto* reset = std::get_if<StreamResetRequest>(&next)) {
      alignas(sctp_reset_streams) uint8_t buffer[sizeof(sctp_reset_streams) + sizeof(uint16_t)] = {};
      auto* request = reinterpret_cast<sctp_reset_streams*>(buffer);
      request->srs_assoc_id = SCTP_ALL_ASSOC;
      request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      request->srs_number_streams = 1;
      request->srs_stream_list[0] = reset->streamID;
      if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer, sizeof(buffer)) != 0) {
        // EAGAIN: a reconfiguration is still in flight (RFC 6525 §5.1.1
        // allows one at a time); try again on the next pass.
        if (errno == EAGAIN || errno == EALREADY || errno == EBUSY) return;
        events_.push_back(StreamResetEvent{{reset->streamID}, false});
      }
      sendQueue_.pop_front();
      continue;
    }
    auto& message = std::get<OutgoingMessage>(next);
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = message.streamID;
    spa.sendv_sndinfo.snd_ppid = NetworkOrder32(static_cast<uint32_t>(message.ppid));
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (message.unordered ? SCTP_UNORDERED : 0);
    const ssize_t sent = usrsctp_sendv(socket_, message.data.data(), message.data.size(), nullptr, 0, &spa,
                                       sizeof(spa), SCTP_SENDV_SPA, 0);
    if (sent < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) return;  // window full: retried after the next SACK
      // A message usrsctp refuses outright (a stream beyond the negotiated
      // count) is dropped; the association carries on.
    }
    queuedBytes_ -= message.data.size();
    sendQueue_.pop_front();
  }
}

void Association::receiveAll() {
  while (socket_ != nullptr) {
    sctp_rcvinfo info{};
    socklen_t infoLength = sizeof(info);
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = usrsctp_recvv(socket_, receiveBuffer_.data(), receiveBuffer_.size(),
                                    reinterpret_cast<sockaddr*>(&from), &fromLength, &info, &infoLength,
                                    &infoType, &flags);
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOTCONN) {
        setDown(Errno("SCTP receive failed"));
      }
      return;
    }
    if (n == 0 && (flags & MSG_NOTIFICATION) == 0) {
      if (up_) setDown(Error::New("SCTP association shut down"));
      return;
    }
    if (flags & MSG_NOTIFICATION) {
      onNotification(receiveBuffer_.data(), static_cast<size_t>(n));
    } else if (infoType == SCTP_RECVV_RCVINFO) {
      onData(info.rcv_sid, NetworkOrder32(info.rcv_ppid), receiveBuffer_.data(), static_cast<size_t>(n),
             (flags & MSG_EOR) != 0);
    }
  }
}

void Association::onData(uint16_t streamID, uint32_t ppid, const uint8_t* data, size_t length,
                         bool endOfRecord) {
  auto it = partial_.find(streamID);
  if (it == partial_.end() && endOfRecord) {
    if (length > config_.maxMessageSize) {
      events_.push_back(MessageDroppedEvent{streamID, length});
      return;
    }
    events_.push_back(MessageEvent{streamID, ppid, Bytes(data, data + length)});
    return;
  }
  Partial& partial = partial_[streamID];
  partial.seen += length;
  if (!partial.dropping && partial.seen > config_.maxMessageSize) {
    // Too large: the rest is read and discarded, the message dropped whole.
    partial.dropping = true;
    Bytes().swap(partial.data);
  }
  if (!partial.dropping) partial.data.insert(partial.data.end(), data, data + length);
  if (!endOfRecord) return;
  if (partial.dropping) {
    events_.push_back(MessageDroppedEvent{streamID, partial.seen});
  } else {
    events_.push_back(MessageEvent{streamID, ppid, std::move(partial.data)});
  }
  partial_.erase(streamID);
}

void Association::onNotification(const uint8_t* data, size_t length) {
  sctp_notification notification{};
  if (length < sizeof(notification.sn_header)) return;
  std::memcpy(&notification, data, std::min(length, sizeof(notification)));
  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& change = notification.sn_assoc_change;
      if (change.sac_state == SCTP_COMM_UP || change.sac_state == SCTP_RESTART) {
        if (!up_) {
          up_ = true;
          events_.push_back(AssociationUpEvent{change.sac_outbound_streams, change.sac_inbound_streams});
        }
      } else if (change.sac_state == SCTP_COMM_LOST) {
        setDown(Error::New("SCTP association lost"));
      } else if (change.sac_state == SCTP_SHUTDOWN_COMP) {
        setDown(Error::New("SCTP association shut down"));
      } else if (change.sac_state == SCTP_CANT_STR_ASSOC) {
        setDown(Error::New("SCTP association could not be established"));
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (length < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event header{};
      std::memcpy(&header, data, sizeof(header));
      const size_t total = std::min<size_t>(header.strreset_length, length);
      const size_t count = (total - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      std::vector<uint16_t> streams(count);
      std::memcpy(streams.data(), data + sizeof(sctp_stream_reset_event), count * sizeof(uint16_t));
      const bool incoming = (header.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      if (incoming) {
        // A reset stream starts a new message sequence: drop a half-read one.
        for (uint16_t sid : streams) partial_.erase(sid);
      }
      events_.push_back(StreamResetEvent{std::move(streams), incoming});
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // The peer abandoned a message midway: forget what we joined so far.
      const auto& pd = notification.sn_pdapi_event;
      if (pd.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        partial_.erase(static_cast<uint16_t>(pd.pdapi_stream));
      }
      break;
    }
    default:
      break;
  }
}

void Association::setDown(Error reason) {
  if (down_) return;
  down_ = true;
  up_ = false;
  events_.push_back(AssociationDownEvent{std::move(reason)});
}

void Association::Close() {
  if (socket_ == nullptr) return;
  auto& lib = detail::Usrsctp::Instance();
  {
    auto lock = lib.Lock();
    usrsctp_close(socket_);
    socket_ = nullptr;
  }
  sendQueue_.clear();
  queuedBytes_ = 0;
  if (connected_) setDown(Error::New("SCTP association closed"));
}

std::optional<AssociationEvent> Association::PollEvent() {
  return detail::PopFront(events_);
}

std::optional<SteadyTime> Association::PollTimeout() const {
  if (socket_ == nullptr || !lastTick_) return std::nullopt;
  const bool idle = !lastActivity_ || *lastTick_ - *lastActivity_ >= kIdleAfter;
  return *lastTick_ + (idle ? kIdleTimerInterval : detail::Usrsctp::kTimerInterval);
}

}  // namespace tavrin::rtc::sctp
