// The SCTP target's input format, shared with the program that records its
// seeds from a real exchange (sctp_seeds.cpp).
//
// An input is one byte of set-up (bit 0: we are the DTLS server, else the
// client) and then records, one per SCTP packet from the peer:
//   flags (1 byte), length (2 bytes, big-endian), the packet.
// Unless kRaw is set, the packet is made to fit the association under test,
// whose verification tag, initial TSN and state cookie are random
// (RFC 9260 §5.1): the ports and tag are set (but for an INIT, which has no
// tag), SACK and RE-CONFIG fields that acknowledge our numbers are taken as
// relative to our initial TSN, a COOKIE ECHO carries the cookie we sent last,
// and the CRC32c is recomputed. Without that the fuzzer could never pass the
// checks at the door.
#pragma once

#include <usrsctp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "rtc/sctp/SCTPTransport.h"

namespace tavrin::fuzz::sctp {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRaw = 0x01;          // the packet as it stands
constexpr uint8_t kCloseChannel = 0x02;  // afterwards, close our oldest open channel
constexpr uint8_t kTimeMask = 0x0C;      // before it, the clock moves by:
constexpr uint8_t kTime10ms = 0x04;
constexpr uint8_t kTime250ms = 0x08;
constexpr uint8_t kTime5s = 0x0C;

constexpr size_t kCommonHeader = 12;
// Chunk types (RFC 9260 §3.2, RFC 6525 §3.1) and RE-CONFIG parameters.
constexpr uint8_t kInit = 1;
constexpr uint8_t kInitAck = 2;
constexpr uint8_t kSack = 3;
constexpr uint8_t kCookieEcho = 10;
constexpr uint8_t kReconfig = 130;
constexpr uint16_t kStateCookie = 7;
constexpr uint16_t kOutgoingResetRequest = 13;
constexpr uint16_t kReconfigResponse = 16;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Calls f(type, offset, length) for each chunk that fits in the packet.
inline void ForEachChunk(const Bytes& packet, const std::function<void(uint8_t, size_t, size_t)>& f) {
  size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const size_t length = Get16(&packet[at + 2]);
    if (length < 4 || at + length > packet.size()) return;
    f(packet[at], at, length);
    at += (length + 3) & ~size_t{3};
  }
}

// Calls f(type, offset, length) for each TLV parameter of a chunk's body.
inline void ForEachParam(const Bytes& packet, size_t from, size_t end,
                         const std::function<void(uint16_t, size_t, size_t)>& f) {
  while (from + 4 <= end) {
    const size_t length = Get16(&packet[from + 2]);
    if (length < 4 || from + length > end) return;
    f(Get16(&packet[from]), from, length);
    from += (length + 3) & ~size_t{3};
  }
}

inline void SetChecksum(Bytes& packet) {
  std::memset(&packet[8], 0, 4);
  const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(&packet[8], &crc, 4);  // usrsctp's own byte order, as it checks it
}

// What we told the peer about ourselves (from our INIT and INIT ACK).
struct LocalState {
  uint32_t tag = 0;
  uint32_t initialTSN = 0;
  Bytes cookie;

  void Learn(const Bytes& packet) {
    ForEachChunk(packet, [&](uint8_t type, size_t at, size_t length) {
      if ((type != kInit && type != kInitAck) || length < 20) return;
      tag = Get32(&packet[at + 4]);
      initialTSN = Get32(&packet[at + 16]);
      if (type != kInitAck) return;
      ForEachParam(packet, at + 20, at + length, [&](uint16_t param, size_t p, size_t plength) {
        if (param == kStateCookie) cookie.assign(packet.begin() + p + 4, packet.begin() + p + plength);
      });
    });
  }
};

// Adds delta to the fields that acknowledge our TSNs and request numbers:
// +initialTSN makes a relative value real, -initialTSN the reverse.
inline void ShiftOurNumbers(Bytes& packet, uint32_t delta) {
  ForEachChunk(packet, [&](uint8_t type, size_t at, size_t length) {
    if (type == kSack && length >= 8) {
      Put32(&packet[at + 4], Get32(&packet[at + 4]) + delta);
    } else if (type == kReconfig) {
      ForEachParam(packet, at + 4, at + length, [&](uint16_t param, size_t p, size_t plength) {
        // Outgoing SSN Reset Request: its response sequence number names our
        // last request (RFC 6525 §4.1); a Response names our request (§4.4).
        const size_t field = param == kOutgoingResetRequest ? 8 : param == kReconfigResponse ? 4 : 0;
        if (field != 0 && plength >= field + 4) Put32(&packet[p + field], Get32(&packet[p + field]) + delta);
      });
    }
  });
}

// The packet from the peer as it must be to reach the association.
inline Bytes Fit(const Bytes& in, const LocalState& local, uint16_t localPort, uint16_t remotePort) {
  if (in.size() < kCommonHeader) return in;
  Bytes out(in.begin(), in.begin() + kCommonHeader);
  bool first = true;
  bool init = false;
  size_t consumed = kCommonHeader;
  ForEachChunk(in, [&](uint8_t type, size_t at, size_t length) {
    if (first) init = type == kInit;
    first = false;
    consumed = std::min(in.size(), at + ((length + 3) & ~size_t{3}));
    const size_t start = out.size();
    if (type == kCookieEcho && !local.cookie.empty()) {
      out.insert(out.end(), in.begin() + at, in.begin() + at + 4);
      out.insert(out.end(), local.cookie.begin(), local.cookie.end());
      Put16(&out[start + 2], static_cast<uint16_t>(4 + local.cookie.size()));
    } else {
      out.insert(out.end(), in.begin() + at, in.begin() + at + length);
    }
    out.resize((out.size() + 3) & ~size_t{3}, 0);
  });
  // Whatever follows the last whole chunk goes along as it is.
  out.insert(out.end(), in.begin() + consumed, in.end());
  Put16(&out[0], remotePort);
  Put16(&out[2], localPort);
  if (!init) Put32(&out[4], local.tag);
  ShiftOurNumbers(out, local.initialTSN);
  SetChecksum(out);
  return out;
}

// How our side behaves, in the target and when seeds are recorded alike (so
// that the peer's acknowledgements in a seed fit what we send): "hi" on every
// channel that opens, and every message echoed on its channel.
inline void Respond(rtc::sctp::SCTPTransport& transport, rtc::sctp::SCTPEvent& event,
                    std::vector<rtc::sctp::ChannelID>& open) {
  using namespace rtc::sctp;
  ChannelID id = 0;
  if (auto* e = std::get_if<ChannelOpenEvent>(&event)) id = e->id;
  if (auto* e = std::get_if<RemoteChannelEvent>(&event)) id = e->id;
  if (id != 0) {
    open.push_back(id);
    const uint8_t hello[] = {'h', 'i'};
    (void)transport.Send(id, hello, false);
  }
  if (auto* e = std::get_if<ChannelMessageEvent>(&event)) (void)transport.Send(e->id, e->data, e->binary);
}

inline void AppendRecord(Bytes& input, uint8_t flags, const Bytes& packet) {
  input.push_back(flags);
  input.push_back(static_cast<uint8_t>(packet.size() >> 8));
  input.push_back(static_cast<uint8_t>(packet.size()));
  input.insert(input.end(), packet.begin(), packet.end());
}

}  // namespace tavrin::fuzz::sctp
