// STUN messages (RFC 8489) with the attributes ICE needs (RFC 8445 §16) and
// the methods and attributes of TURN (RFC 8656 §17, §18).
//
// Decode checks the framing and, when present, FINGERPRINT; the short-term
// MESSAGE-INTEGRITY is checked separately (CheckIntegrity) because the key
// depends on who the message claims to be from (a short-term password for
// ICE, a long-term key for TURN, see TURN.h). Attributes after
// MESSAGE-INTEGRITY other than FINGERPRINT are dropped, as RFC 8489 §14.5
// requires; unknown attributes are kept as raw values and otherwise skipped.
// A plain value, no threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "rtc/net/SocketAddress.h"

namespace tavrin::rtc::stun {

using Bytes = std::vector<uint8_t>;
using TransactionID = std::array<uint8_t, 12>;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum class Method : uint16_t {
  Binding = 0x001,
  // TURN (RFC 8656 §17).
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};
enum class Class : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXORPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXORRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kXORMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kICEControlled = 0x8029;
inline constexpr uint16_t kICEControlling = 0x802A;
}  // namespace attr

// Error codes ICE and TURN use (RFC 8489 §14.8, RFC 8445 §16.1, RFC 8656
// §18).
namespace errc {
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kForbidden = 403;
inline constexpr int kAllocationMismatch = 437;
inline constexpr int kStaleNonce = 438;
inline constexpr int kWrongCredentials = 441;
inline constexpr int kRoleConflict = 487;
}  // namespace errc

struct Attribute {
  uint16_t type = 0;
  Bytes value;  // without padding
};

struct ErrorCode {
  int code = 0;
  std::string reason;
};

// True when the datagram looks like STUN: first two bits zero and the magic
// cookie in place (RFC 7983 demultiplexing plus the cookie, so a stray RTP
// or DTLS packet is never mistaken for one).
bool IsSTUN(std::span<const uint8_t> datagram);

class Message {
 public:
  Message(Method method, Class cls, const TransactionID& id);

  static Result<Message> Decode(std::span<const uint8_t> datagram);

  // Serialises the attributes in the order they were added, then
  // MESSAGE-INTEGRITY (when a key is given) and FINGERPRINT. padding is the
  // byte used to fill attributes to a 4-byte boundary (RFC 8489 lets the
  // sender choose; RFC 5769's vectors use spaces).
  Bytes Encode(std::span<const uint8_t> integrityKey = {}, bool fingerprint = true, uint8_t padding = 0) const;

  Method method() const { return method_; }
  Class cls() const { return class_; }
  const TransactionID& transactionID() const { return id_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }

  // Builders.
  void AddAttribute(uint16_t type, Bytes value);
  void AddUsername(std::string_view username);
  void AddPriority(uint32_t priority);
  void AddUseCandidate();
  void AddICEControlled(uint64_t tieBreaker);
  void AddICEControlling(uint64_t tieBreaker);
  void AddXORMappedAddress(const net::SocketAddress& address) { AddXORAddress(attr::kXORMappedAddress, address); }
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS and XOR-RELAYED-ADDRESS share one
  // encoding (RFC 8489 §14.2).
  void AddXORAddress(uint16_t type, const net::SocketAddress& address);
  void AddText(uint16_t type, std::string_view text);  // USERNAME, REALM, NONCE, SOFTWARE
  void AddU32(uint16_t type, uint32_t value);
  void AddErrorCode(int code, std::string_view reason);

  // Readers: nullopt when absent or malformed.
  const Attribute* Find(uint16_t type) const;
  std::optional<std::string> Username() const;
  std::optional<uint32_t> Priority() const;
  bool UseCandidate() const { return Find(attr::kUseCandidate) != nullptr; }
  std::optional<uint64_t> ICEControlled() const;
  std::optional<uint64_t> ICEControlling() const;
  std::optional<net::SocketAddress> XORMappedAddress() const { return XORAddress(attr::kXORMappedAddress); }
  std::optional<net::SocketAddress> XORAddress(uint16_t type) const;
  std::optional<std::string> Text(uint16_t type) const;
  std::optional<uint32_t> U32(uint16_t type) const;
  std::optional<ErrorCode> ErrorResponseCode() const;

  // Only for decoded messages: whether MESSAGE-INTEGRITY / FINGERPRINT were
  // present, and the HMAC-SHA1 check with a short-term key (the password).
  bool HasIntegrity() const { return integrityOffset_ != 0; }
  bool HasFingerprint() const { return hasFingerprint_; }
  bool CheckIntegrity(std::span<const uint8_t> key) const;

 private:
  Method method_;
  Class class_;
  TransactionID id_;
  std::vector<Attribute> attributes_;
  // Decoded messages keep their bytes up to MESSAGE-INTEGRITY for the check.
  Bytes raw_;
  size_t integrityOffset_ = 0;
  bool hasFingerprint_ = false;
};

// A short-term credential key is the password's bytes (RFC 8489 §9.1.1;
// ICE passwords are plain ASCII, so OpaqueString changes nothing).
inline std::span<const uint8_t> KeyOf(std::string_view password) {
  return {reinterpret_cast<const uint8_t*>(password.data()), password.size()};
}

}  // namespace tavrin::rtc::stun
