// An in-memory TURN server (RFC 8656 over UDP) for the agent tests: one
// allocation per client address, long-term credentials with a nonce the
// test can expire, permissions and channels kept as the RFC says, and the
// relayed traffic handed back as datagrams for the harness to route. It
// records every request it read, so tests can look at what the client sent
// and when. Lifetimes are not enforced: tests look at refresh times.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtc/ice/ICETypes.h"
#include "rtc/stun/STUNMessage.h"
#include "rtc/stun/TURN.h"

namespace tavrin::rtc::ice::harness {

struct FakeTURNServer {
  enum class Mode { Normal, Silent, Refuse };

  net::SocketAddress address;
  net::SocketAddress relayed;  // handed to the (one) client
  std::string realm = "relay.test";
  std::string username = "user";
  std::string password = "secret";
  std::string nonce = "nonce-1";
  uint32_t lifetime = 600;
  Mode mode = Mode::Normal;
  int refuseCode = stun::errc::kForbidden;  // Refuse: the answer to an authenticated Allocate
  int staleAnswers = 0;                     // the next this many signed requests find their nonce expired
  bool answerChannelBind = true;            // false: ChannelBind requests go unanswered
  // The client's address as the server sees it (a NAT in between).
  std::function<net::SocketAddress(const net::SocketAddress&)> map = [](const net::SocketAddress& a) { return a; };

  struct Seen {
    SteadyTime at;
    stun::Message message;
  };
  std::vector<Seen> requests;  // decoded requests, in arrival order
  int datagrams = 0;           // everything from the client
  int sendIndications = 0;
  int channelData = 0;
  int droppedForPermission = 0;  // from or to a peer without permission
  bool allocated = false;
  std::optional<net::SocketAddress> client;
  std::set<std::string> permissions;                // peer IPs
  std::map<uint16_t, net::SocketAddress> channels;  // number -> peer

  std::vector<stun::Message> Requests(stun::Method method) const {
    std::vector<stun::Message> out;
    for (const Seen& s : requests) {
      if (s.message.method() == method) out.push_back(s.message);
    }
    return out;
  }
  std::vector<SteadyTime> Times(stun::Method method) const {
    std::vector<SteadyTime> out;
    for (const Seen& s : requests) {
      if (s.message.method() == method) out.push_back(s.at);
    }
    return out;
  }
  std::vector<uint8_t> Key() const { return stun::turn::LongTermKey(username, realm, password); }

  // A datagram from the client (local = client, remote = us). Returns what
  // we send: to the client from address, to peers from relayed.
  std::vector<Transmit> FromClient(const Transmit& t, SteadyTime now) {
    ++datagrams;
    if (mode == Mode::Silent) return {};
    if (auto cd = stun::turn::ParseChannelData(t.bytes)) {
      auto it = channels.find(cd->channel);
      if (!allocated || it == channels.end()) return {};
      ++channelData;
      return {Transmit{relayed, it->second, std::vector<uint8_t>(cd->data.begin(), cd->data.end())}};
    }
    auto m = stun::Message::Decode(t.bytes);
    EXPECT_TRUE(m.ok()) << "the client sent a malformed STUN message";
    if (!m.ok()) return {};
    if (m->cls() == stun::Class::Indication) {
      if (m->method() != stun::Method::Send || !allocated) return {};
      ++sendIndications;
      auto peer = m->XORAddress(stun::attr::kXORPeerAddress);
      auto data = stun::turn::Data(*m);
      if (!peer || !data) return {};
      if (!permissions.contains(peer->IPString())) {
        ++droppedForPermission;
        return {};
      }
      return {Transmit{relayed, *peer, std::vector<uint8_t>(data->begin(), data->end())}};
    }
    if (m->cls() != stun::Class::Request) return {};
    requests.push_back(Seen{now, *m});
    if (m->method() == stun::Method::ChannelBind && !answerChannelBind) return {};
    return {Transmit{address, t.local, answer(*m, t.local)}};
  }

  // A datagram from a peer to our relayed address.
  std::vector<Transmit> FromPeer(const net::SocketAddress& peer, std::span<const uint8_t> bytes) {
    if (!allocated || !client || mode == Mode::Silent) return {};
    if (!permissions.contains(peer.IPString())) {
      ++droppedForPermission;
      return {};
    }
    for (const auto& [number, bound] : channels) {
      if (bound == peer) return {Transmit{address, *client, stun::turn::EncodeChannelData(number, bytes)}};
    }
    stun::Message data(stun::Method::Data, stun::Class::Indication, stun::TransactionID{1, 2, 3});
    data.AddXORAddress(stun::attr::kXORPeerAddress, peer);
    data.AddAttribute(stun::attr::kData, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return {Transmit{address, *client, data.Encode()}};
  }

 private:
  std::vector<uint8_t> error(const stun::Message& request, int code, bool challenge) {
    stun::Message r(request.method(), stun::Class::ErrorResponse, request.transactionID());
    r.AddErrorCode(code, "Error");
    if (challenge) {
      r.AddText(stun::attr::kRealm, realm);
      r.AddText(stun::attr::kNonce, nonce);
    }
    return r.Encode();
  }

  std::vector<uint8_t> answer(const stun::Message& request, const net::SocketAddress& from) {
    // RFC 8489 §9.2.4: no integrity, a wrong user or a bad MAC earn the
    // challenge; a nonce we no longer accept earns 438 with the new one.
    if (!request.HasIntegrity()) return error(request, stun::errc::kUnauthorized, true);
    if (request.Username() != username || request.Text(stun::attr::kRealm) != realm ||
        !request.CheckIntegrity(Key())) {
      return error(request, stun::errc::kUnauthorized, true);
    }
    if (staleAnswers > 0) {
      --staleAnswers;
      nonce += "+";
    }
    if (request.Text(stun::attr::kNonce) != nonce) return error(request, stun::errc::kStaleNonce, true);

    stun::Message r(request.method(), stun::Class::SuccessResponse, request.transactionID());
    switch (request.method()) {
      case stun::Method::Allocate:
        if (mode == Mode::Refuse) return error(request, refuseCode, false);
        EXPECT_EQ(request.Find(stun::attr::kRequestedTransport)->value, stun::turn::RequestedTransportUDP());
        allocated = true;
        client = from;
        r.AddXORAddress(stun::attr::kXORRelayedAddress, relayed);
        r.AddXORMappedAddress(map(from));
        r.AddU32(stun::attr::kLifetime, lifetime);
        break;
      case stun::Method::Refresh: {
        if (!allocated) return error(request, stun::errc::kAllocationMismatch, false);
        const uint32_t asked = request.U32(stun::attr::kLifetime).value_or(lifetime);
        if (asked == 0) {
          allocated = false;
          permissions.clear();
          channels.clear();
        }
        r.AddU32(stun::attr::kLifetime, asked == 0 ? 0 : lifetime);
        break;
      }
      case stun::Method::CreatePermission: {
        auto peer = request.XORAddress(stun::attr::kXORPeerAddress);
        if (!allocated || !peer) return error(request, stun::errc::kBadRequest, false);
        permissions.insert(peer->IPString());
        break;
      }
      case stun::Method::ChannelBind: {
        auto peer = request.XORAddress(stun::attr::kXORPeerAddress);
        auto number = stun::turn::ChannelNumber(request);
        if (!allocated || !peer || !number) return error(request, stun::errc::kBadRequest, false);
        channels[*number] = *peer;
        permissions.insert(peer->IPString());
        break;
      }
      default:
        return error(request, stun::errc::kBadRequest, false);
    }
    return r.Encode(Key());
  }
};

}  // namespace tavrin::rtc::ice::harness
