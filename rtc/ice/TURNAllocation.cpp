#include "rtc/ice/TURNAllocation.h"

#include <algorithm>

#include "rtc/stun/TURN.h"

namespace tavrin::rtc::ice {

namespace {

// RFC 8489 §6.2.1 starts at 500 ms; capped like our checks, so a server
// that stops answering is noticed within about 10 s.
constexpr RetransmitPolicy kRequestPolicy{std::chrono::milliseconds(500), std::chrono::milliseconds(1600), 7};

// A minute before expiry, or halfway for a lifetime too short for that.
Nanoseconds refreshDelay(Nanoseconds lifetime) {
  return lifetime > 2 * TURNAllocation::kRefreshMargin ? lifetime - TURNAllocation::kRefreshMargin : lifetime / 2;
}

}  // namespace

TURNAllocation::TURNAllocation(net::SocketAddress base, TURNServer server, RandomSource random,
                               std::deque<Transmit>& out)
    : base_(base), server_(std::move(server)), random_(std::move(random)), out_(out) {}

void TURNAllocation::Start(SteadyTime now, SteadyTime giveUpAt) {
  giveUpAt_ = giveUpAt;
  send(Request{Kind::Allocate, {}, 0}, now);
}

// ---- requests --------------------------------------------------------------

stun::Method TURNAllocation::methodOf(Kind kind) {
  switch (kind) {
    case Kind::Allocate:
      return stun::Method::Allocate;
    case Kind::Refresh:
      return stun::Method::Refresh;
    case Kind::CreatePermission:
      return stun::Method::CreatePermission;
    case Kind::ChannelBind:
      return stun::Method::ChannelBind;
  }
  return stun::Method::Refresh;
}

std::vector<uint8_t> TURNAllocation::build(const Request& r, const stun::TransactionID& id) const {
  stun::Message m(methodOf(r.kind), stun::Class::Request, id);
  switch (r.kind) {
    case Kind::Allocate:
      m.AddAttribute(stun::attr::kRequestedTransport, stun::turn::RequestedTransportUDP());
      break;
    case Kind::Refresh:
      // Closing asks for no lifetime; a plain refresh takes the server's
      // default (RFC 8656 §7.2).
      if (state_ == State::Closed) m.AddU32(stun::attr::kLifetime, 0);
      break;
    case Kind::CreatePermission:
      m.AddXORAddress(stun::attr::kXORPeerAddress, r.peer);
      break;
    case Kind::ChannelBind:
      m.AddAttribute(stun::attr::kChannelNumber, stun::turn::ChannelNumberValue(r.channel));
      m.AddXORAddress(stun::attr::kXORPeerAddress, r.peer);
      break;
  }
  if (nonce_.empty()) return m.Encode();
  m.AddUsername(server_.username);
  m.AddText(stun::attr::kRealm, realm_);
  m.AddText(stun::attr::kNonce, nonce_);
  return m.Encode(key_);
}

void TURNAllocation::send(const Request& request, SteadyTime now, int staleRetries) {
  const stun::TransactionID id = RandomTransactionID(random_);
  std::vector<uint8_t> bytes = build(request, id);
  out_.push_back(Transmit{base_, server_.address, bytes});
  if (state_ == State::Closed) return;  // the last word: nobody waits for the answer
  transactions_.emplace(id, Pending{request, std::move(bytes), RetransmitTimer(kRequestPolicy, now), !nonce_.empty(),
                                    staleRetries});
}

// ---- input -----------------------------------------------------------------

TURNAllocation::Inbound TURNAllocation::HandleReceive(std::span<const uint8_t> datagram, SteadyTime now) {
  if (stun::turn::IsChannelData(datagram)) {
    auto cd = stun::turn::ParseChannelData(datagram);
    if (!cd || state_ != State::Ready) return {Verdict::Consumed, {}, {}};
    for (const Channel& c : channels_) {
      if (c.number == cd->channel) return {Verdict::Relayed, c.peer, cd->data};
    }
    return {Verdict::Consumed, {}, {}};  // a channel we never asked for
  }
  if (!stun::IsSTUN(datagram)) return {};
  auto message = stun::Message::Decode(datagram);
  if (!message) return {};
  if (message->method() == stun::Method::Data && message->cls() == stun::Class::Indication) {
    auto peer = message->XORAddress(stun::attr::kXORPeerAddress);
    auto data = stun::turn::Data(*message);
    if (!peer || !data || state_ != State::Ready) return {Verdict::Consumed, {}, {}};
    inbound_.assign(data->begin(), data->end());
    return {Verdict::Relayed, *peer, inbound_};
  }
  if (message->cls() != stun::Class::SuccessResponse && message->cls() != stun::Class::ErrorResponse) return {};
  if (!transactions_.contains(message->transactionID())) return {};
  handleResponse(*message, now);
  return {Verdict::Consumed, {}, {}};
}

void TURNAllocation::handleResponse(const stun::Message& response, SteadyTime now) {
  auto it = transactions_.find(response.transactionID());
  // RFC 8489 §9.2.5: a success to an authenticated request must carry our
  // integrity, and any answer that carries a wrong one is forged; both are
  // dropped and the transaction carries on. Unsigned errors are taken:
  // servers do not all sign them, and one costs at most this relay.
  if (it->second.authenticated) {
    const bool success = response.cls() == stun::Class::SuccessResponse;
    if ((success || response.HasIntegrity()) && !response.CheckIntegrity(key_)) return;
  }
  const Pending pending = std::move(it->second);
  transactions_.erase(it);
  if (response.cls() == stun::Class::ErrorResponse) {
    handleError(pending, response, now);
  } else {
    succeeded(pending, response, now);
  }
}

void TURNAllocation::handleError(const Pending& pending, const stun::Message& response, SteadyTime now) {
  const auto code = response.ErrorResponseCode();
  lastErrorCode_ = code ? code->code : 0;
  auto realm = response.Text(stun::attr::kRealm);
  auto nonce = response.Text(stun::attr::kNonce);
  // 401 to a request without credentials: the challenge. 438: the nonce
  // expired, retry with the new one (a bounded number of times, so a
  // server that rejects every nonce cannot keep us busy).
  const bool challenge = lastErrorCode_ == stun::errc::kUnauthorized && !pending.authenticated;
  const bool stale = lastErrorCode_ == stun::errc::kStaleNonce && pending.staleRetries < 2;
  if ((challenge || stale) && nonce && !nonce->empty() && (realm || !realm_.empty())) {
    if (realm) realm_ = *realm;
    nonce_ = *nonce;
    key_ = stun::turn::LongTermKey(server_.username, realm_, server_.password);
    send(pending.request, now, pending.staleRetries + (stale ? 1 : 0));
    return;
  }
  failed(pending.request);
}

void TURNAllocation::succeeded(const Pending& pending, const stun::Message& response, SteadyTime now) {
  const Request& r = pending.request;
  const auto lifetime = [&] {
    auto seconds = response.U32(stun::attr::kLifetime);
    return seconds ? Nanoseconds(std::chrono::seconds(*seconds)) : kDefaultLifetime;
  };
  switch (r.kind) {
    case Kind::Allocate: {
      auto relayed = response.XORAddress(stun::attr::kXORRelayedAddress);
      auto mapped = response.XORMappedAddress();
      if (state_ != State::Allocating || !relayed || !mapped) {
        if (state_ == State::Allocating) state_ = State::Failed;
        return;
      }
      relayed_ = *relayed;
      mapped_ = *mapped;
      state_ = State::Ready;
      refreshAt_ = now + refreshDelay(lifetime());
      break;
    }
    case Kind::Refresh:
      refreshing_ = false;
      refreshAt_ = now + refreshDelay(lifetime());
      break;
    case Kind::CreatePermission:
      permissionGranted(r.peer, now);
      break;
    case Kind::ChannelBind:
      if (Channel* c = channelFor(r.peer)) {
        c->bound = true;
        c->requesting = false;
        c->refreshAt = now + kChannelLifetime - kRefreshMargin;
      }
      // A binding also installs the peer's permission (RFC 8656 §12.2).
      permissionGranted(r.peer, now);
      break;
  }
}

void TURNAllocation::failed(const Request& r) {
  switch (r.kind) {
    case Kind::Allocate:
    case Kind::Refresh:
      // Without an allocation the relayed address is gone.
      if (state_ != State::Closed) state_ = State::Failed;
      transactions_.clear();
      permissions_.clear();
      channels_.clear();
      refreshAt_.reset();
      break;
    case Kind::CreatePermission:
      // Forgotten, held data with it: the next datagram asks again.
      permissions_.erase(ipKey(r.peer));
      break;
    case Kind::ChannelBind:
      // Send indications carry on.
      std::erase_if(channels_, [&](const Channel& c) { return c.peer == r.peer; });
      break;
  }
}

void TURNAllocation::permissionGranted(const net::SocketAddress& peer, SteadyTime now) {
  Permission& p = permissions_[ipKey(peer)];
  p.installed = true;
  p.requesting = false;
  p.refreshAt = now + kPermissionLifetime - kRefreshMargin;
  while (!p.held.empty()) {
    auto [to, payload] = std::move(p.held.front());
    p.held.pop_front();
    if (auto t = wrap(to, payload)) out_.push_back(std::move(*t));
  }
}

// ---- timers ----------------------------------------------------------------

void TURNAllocation::HandleTimeout(SteadyTime now) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  if (state_ == State::Allocating && now >= giveUpAt_) {
    state_ = State::Failed;
    transactions_.clear();
    return;
  }
  std::vector<Request> gaveUp;
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    switch (it->second.timer.OnTimeout(now)) {
      case RetransmitTimer::Step::Resend:
        out_.push_back(Transmit{base_, server_.address, it->second.bytes});
        break;
      case RetransmitTimer::Step::GiveUp:
        gaveUp.push_back(it->second.request);
        it = transactions_.erase(it);
        continue;
      case RetransmitTimer::Step::Nothing:
        break;
    }
    ++it;
  }
  for (const Request& r : gaveUp) failed(r);
  if (state_ != State::Ready) return;
  if (refreshAt_ && now >= *refreshAt_ && !refreshing_) {
    refreshing_ = true;
    refreshAt_.reset();
    send(Request{Kind::Refresh, {}, 0}, now);
  }
  for (auto& [ip, p] : permissions_) {
    if (p.refreshAt && now >= *p.refreshAt && !p.requesting) {
      p.requesting = true;
      p.refreshAt.reset();
      auto address = net::SocketAddress::ParseIP(ip, 0);
      if (address) send(Request{Kind::CreatePermission, *address, 0}, now);
    }
  }
  for (Channel& c : channels_) {
    if (c.refreshAt && now >= *c.refreshAt && !c.requesting) {
      c.requesting = true;
      c.refreshAt.reset();
      send(Request{Kind::ChannelBind, c.peer, c.number}, now);
    }
  }
}

SteadyTime TURNAllocation::NextTimeout() const {
  SteadyTime t = SteadyTime::max();
  if (state_ == State::Failed || state_ == State::Closed) return t;
  if (state_ == State::Allocating) t = std::min(t, giveUpAt_);
  for (const auto& [id, p] : transactions_) t = std::min(t, p.timer.Next());
  if (refreshAt_) t = std::min(t, *refreshAt_);
  for (const auto& [ip, p] : permissions_) {
    if (p.refreshAt) t = std::min(t, *p.refreshAt);
  }
  for (const Channel& c : channels_) {
    if (c.refreshAt) t = std::min(t, *c.refreshAt);
  }
  return t;
}

// ---- data ------------------------------------------------------------------

std::optional<Transmit> TURNAllocation::SendTo(const net::SocketAddress& peer, std::span<const uint8_t> payload,
                                               SteadyTime now) {
  if (state_ != State::Ready || peer.family() != relayed_.family()) return std::nullopt;
  if (const Channel* c = channelFor(peer); c && c->bound) return wrap(peer, payload);
  Permission& p = permissions_[ipKey(peer)];
  if (p.installed) return wrap(peer, payload);
  // RFC 8656 §9: the server drops what we send to a peer without a
  // permission, so the datagram waits for it.
  if (p.held.size() >= kMaxQueued) p.held.pop_front();
  p.held.emplace_back(peer, std::vector<uint8_t>(payload.begin(), payload.end()));
  if (!p.requesting) {
    p.requesting = true;
    send(Request{Kind::CreatePermission, peer, 0}, now);
  }
  return std::nullopt;
}

std::optional<Transmit> TURNAllocation::wrap(const net::SocketAddress& peer, std::span<const uint8_t> payload) {
  if (const Channel* c = channelFor(peer); c && c->bound) {
    return Transmit{base_, server_.address, stun::turn::EncodeChannelData(c->number, payload)};
  }
  stun::Message m(stun::Method::Send, stun::Class::Indication, RandomTransactionID(random_));
  m.AddXORAddress(stun::attr::kXORPeerAddress, peer);
  m.AddAttribute(stun::attr::kData, std::vector<uint8_t>(payload.begin(), payload.end()));
  // Indications are not authenticated (RFC 8656 §11.1).
  return Transmit{base_, server_.address, m.Encode({}, false)};
}

void TURNAllocation::BindChannel(const net::SocketAddress& peer, SteadyTime now) {
  if (state_ != State::Ready || peer.family() != relayed_.family() || channelFor(peer)) return;
  if (nextChannel_ > stun::turn::kMaxChannel) return;  // all 4096 used: Send indications carry on
  channels_.push_back(Channel{nextChannel_++, peer, false, true, std::nullopt});
  send(Request{Kind::ChannelBind, peer, channels_.back().number}, now);
}

bool TURNAllocation::ChannelBound(const net::SocketAddress& peer) const {
  const Channel* c = channelFor(peer);
  return c != nullptr && c->bound;
}

TURNAllocation::Channel* TURNAllocation::channelFor(const net::SocketAddress& peer) {
  auto it = std::find_if(channels_.begin(), channels_.end(), [&](const Channel& c) { return c.peer == peer; });
  return it == channels_.end() ? nullptr : &*it;
}

const TURNAllocation::Channel* TURNAllocation::channelFor(const net::SocketAddress& peer) const {
  return const_cast<TURNAllocation*>(this)->channelFor(peer);
}

void TURNAllocation::Close(SteadyTime now) {
  const bool release = state_ == State::Ready;
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  if (release) send(Request{Kind::Refresh, {}, 0}, now);
}

}  // namespace tavrin::rtc::ice
