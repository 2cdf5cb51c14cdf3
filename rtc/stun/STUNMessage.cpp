#include "rtc/stun/STUNMessage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

#include "common/Str.h"

namespace tavrin::rtc::stun {

namespace {

constexpr uint32_t kFingerprintXOR = 0x5354554e;
constexpr size_t kIntegritySize = 20;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
Bytes be32(uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}
Bytes be64(uint64_t v) {
  Bytes b = be32(static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
  return b;
}

uint16_t typeOf(Method m, Class c) {
  const auto mv = static_cast<uint16_t>(m);
  const auto cv = static_cast<uint16_t>(c);
  // RFC 8489 §5: the class bits C0/C1 sit between the method bits.
  return static_cast<uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) | ((cv & 1) << 4) |
                               ((cv & 2) << 7));
}

uint32_t crc32Of(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

std::array<uint8_t, kIntegritySize> hmacSHA1(std::span<const uint8_t> key, const uint8_t* data, size_t size) {
  std::array<uint8_t, kIntegritySize> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &len);
  return out;
}

std::optional<uint64_t> u64Attr(const Attribute* a) {
  if (a == nullptr || a->value.size() != 8) return std::nullopt;
  return get64(a->value.data());
}

}  // namespace

bool IsSTUN(std::span<const uint8_t> d) {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && get32(d.data() + 4) == kMagicCookie;
}

Message::Message(Method method, Class cls, const TransactionID& id) : method_(method), class_(cls), id_(id) {}

Result<Message> Message::Decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return Error::New("STUN message shorter than its header");
  if ((d[0] & 0xC0) != 0) return Error::New("not a STUN message: leading bits set");
  if (get32(d.data() + 4) != kMagicCookie) return Error::New("not a STUN message: no magic cookie");
  const size_t length = get16(d.data() + 2);
  if (length % 4 != 0 || kHeaderSize + length != d.size()) {
    return Error::New(Cat("STUN length ", length, " does not match a datagram of ", d.size(), " bytes"));
  }
  const uint16_t type = get16(d.data());
  const auto cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  const auto method = static_cast<Method>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  TransactionID id;
  std::memcpy(id.data(), d.data() + 8, id.size());
  Message m(method, cls, id);

  size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return Error::New("truncated STUN attribute header");
    const uint16_t atype = get16(d.data() + at);
    const size_t alen = get16(d.data() + at + 2);
    const size_t padded = (alen + 3) & ~size_t{3};
    if (d.size() - at - 4 < padded) return Error::New(Cat("STUN attribute ", atype, " overruns the message"));
    const uint8_t* value = d.data() + at + 4;
    if (m.hasFingerprint_) return Error::New("STUN attribute after FINGERPRINT");
    if (atype == attr::kFingerprint) {
      if (alen != 4) return Error::New("FINGERPRINT of the wrong size");
      // The CRC covers the header with the length as it stands (fingerprint
      // last), which is the datagram itself.
      if ((crc32Of(d.data(), at) ^ kFingerprintXOR) != get32(value)) return Error::New("STUN FINGERPRINT mismatch");
      m.hasFingerprint_ = true;
    } else if (m.integrityOffset_ != 0) {
      // RFC 8489 §14.5: ignore what follows MESSAGE-INTEGRITY but FINGERPRINT.
    } else if (atype == attr::kMessageIntegrity) {
      if (alen != kIntegritySize) return Error::New("MESSAGE-INTEGRITY of the wrong size");
      m.integrityOffset_ = at;
      m.raw_.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at + 4 + kIntegritySize));
    } else {
      m.attributes_.push_back(Attribute{atype, Bytes(value, value + alen)});
    }
    at += 4 + padded;
  }
  return m;
}

Bytes Message::Encode(std::span<const uint8_t> integrityKey, bool fingerprint, uint8_t padding) const {
  Bytes b;
  b.reserve(kHeaderSize + 128);
  put16(b, typeOf(method_, class_));
  put16(b, 0);
  put32(b, kMagicCookie);
  b.insert(b.end(), id_.begin(), id_.end());
  for (const Attribute& a : attributes_) {
    put16(b, a.type);
    put16(b, static_cast<uint16_t>(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4 != 0) b.push_back(padding);
  }
  if (!integrityKey.empty()) {
    // The HMAC covers a header whose length already counts the integrity
    // attribute (RFC 8489 §14.5).
    set16(b, 2, static_cast<uint16_t>(b.size() - kHeaderSize + 4 + kIntegritySize));
    const auto mac = hmacSHA1(integrityKey, b.data(), b.size());
    put16(b, attr::kMessageIntegrity);
    put16(b, kIntegritySize);
    b.insert(b.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    set16(b, 2, static_cast<uint16_t>(b.size() - kHeaderSize + 8));
    const uint32_t crc = crc32Of(b.data(), b.size()) ^ kFingerprintXOR;
    put16(b, attr::kFingerprint);
    put16(b, 4);
    put32(b, crc);
  }
  set16(b, 2, static_cast<uint16_t>(b.size() - kHeaderSize));
  return b;
}

bool Message::CheckIntegrity(std::span<const uint8_t> key) const {
  if (integrityOffset_ == 0) return false;
  Bytes covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(integrityOffset_));
  set16(covered, 2, static_cast<uint16_t>(integrityOffset_ - kHeaderSize + 4 + kIntegritySize));
  const auto mac = hmacSHA1(key, covered.data(), covered.size());
  return CRYPTO_memcmp(mac.data(), raw_.data() + integrityOffset_ + 4, kIntegritySize) == 0;
}

void Message::AddAttribute(uint16_t type, Bytes value) { attributes_.push_back(Attribute{type, std::move(value)}); }

void Message::AddUsername(std::string_view username) { AddText(attr::kUsername, username); }
void Message::AddText(uint16_t type, std::string_view text) { AddAttribute(type, Bytes(text.begin(), text.end())); }
void Message::AddU32(uint16_t type, uint32_t value) { AddAttribute(type, be32(value)); }
void Message::AddPriority(uint32_t priority) { AddU32(attr::kPriority, priority); }
void Message::AddUseCandidate() { AddAttribute(attr::kUseCandidate, {}); }
void Message::AddICEControlled(uint64_t tieBreaker) { AddAttribute(attr::kICEControlled, be64(tieBreaker)); }
void Message::AddICEControlling(uint64_t tieBreaker) { AddAttribute(attr::kICEControlling, be64(tieBreaker)); }

void Message::AddXORAddress(uint16_t type, const net::SocketAddress& address) {
  // RFC 8489 §14.2: port XOR the cookie's top half, IPv4 XOR the cookie,
  // IPv6 XOR the cookie followed by the transaction ID.
  Bytes v;
  v.push_back(0);
  v.push_back(address.IsIPv4() ? 0x01 : 0x02);
  put16(v, static_cast<uint16_t>(address.port() ^ (kMagicCookie >> 16)));
  const Bytes cookie = be32(kMagicCookie);
  const size_t n = address.IsIPv4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t mask = i < 4 ? cookie[i] : id_[i - 4];
    v.push_back(address.bytes()[i] ^ mask);
  }
  AddAttribute(type, std::move(v));
}

void Message::AddErrorCode(int code, std::string_view reason) {
  Bytes v{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  AddAttribute(attr::kErrorCode, std::move(v));
}

const Attribute* Message::Find(uint16_t type) const {
  for (const Attribute& a : attributes_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::string> Message::Username() const { return Text(attr::kUsername); }

std::optional<std::string> Message::Text(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

std::optional<uint32_t> Message::Priority() const { return U32(attr::kPriority); }

std::optional<uint32_t> Message::U32(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return get32(a->value.data());
}

std::optional<uint64_t> Message::ICEControlled() const { return u64Attr(Find(attr::kICEControlled)); }
std::optional<uint64_t> Message::ICEControlling() const { return u64Attr(Find(attr::kICEControlling)); }

std::optional<net::SocketAddress> Message::XORAddress(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr || a->value.size() < 4) return std::nullopt;
  const Bytes& v = a->value;
  const auto port = static_cast<uint16_t>(get16(v.data() + 2) ^ (kMagicCookie >> 16));
  const Bytes cookie = be32(kMagicCookie);
  if (v[1] == 0x01 && v.size() == 8) {
    std::array<uint8_t, 4> ip{};
    for (size_t i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ cookie[i];
    return net::SocketAddress::IPv4(ip, port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    std::array<uint8_t, 16> ip{};
    for (size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ (i < 4 ? cookie[i] : id_[i - 4]);
    return net::SocketAddress::IPv6(ip, port);
  }
  return std::nullopt;
}

std::optional<ErrorCode> Message::ErrorResponseCode() const {
  const Attribute* a = Find(attr::kErrorCode);
  if (a == nullptr || a->value.size() < 4) return std::nullopt;
  const int code = (a->value[2] & 0x07) * 100 + a->value[3];
  return ErrorCode{code, std::string(a->value.begin() + 4, a->value.end())};
}

}  // namespace tavrin::rtc::stun
