#include "rtc/stun/TURN.h"

#include <openssl/evp.h>

#include "common/Str.h"

namespace tavrin::rtc::stun::turn {

Bytes LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  const std::string input = Cat(username, ':', realm, ':', password);
  Bytes key(16);
  unsigned len = 0;
  EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_md5(), nullptr);
  key.resize(len);
  return key;
}

Bytes EncodeChannelData(uint16_t channel, std::span<const uint8_t> data) {
  Bytes b;
  b.reserve(kChannelDataHeader + data.size());
  b.push_back(static_cast<uint8_t>(channel >> 8));
  b.push_back(static_cast<uint8_t>(channel));
  b.push_back(static_cast<uint8_t>(data.size() >> 8));
  b.push_back(static_cast<uint8_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::optional<ChannelData> ParseChannelData(std::span<const uint8_t> d) {
  if (d.size() < kChannelDataHeader || !IsChannelData(d)) return std::nullopt;
  const auto channel = static_cast<uint16_t>(d[0] << 8 | d[1]);
  const size_t length = static_cast<size_t>(d[2] << 8 | d[3]);
  // Trailing padding (at most 3 bytes) is allowed; a short message is not.
  if (d.size() < kChannelDataHeader + length || d.size() > kChannelDataHeader + ((length + 3) & ~size_t{3})) {
    return std::nullopt;
  }
  return ChannelData{channel, d.subspan(kChannelDataHeader, length)};
}

Bytes RequestedTransportUDP() { return Bytes{17, 0, 0, 0}; }

Bytes ChannelNumberValue(uint16_t channel) {
  return Bytes{static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 0};
}

std::optional<uint16_t> ChannelNumber(const Message& message) {
  const Attribute* a = message.Find(attr::kChannelNumber);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return static_cast<uint16_t>(a->value[0] << 8 | a->value[1]);
}

std::optional<std::span<const uint8_t>> Data(const Message& message) {
  const Attribute* a = message.Find(attr::kData);
  if (a == nullptr) return std::nullopt;
  return std::span<const uint8_t>(a->value);
}

}  // namespace tavrin::rtc::stun::turn
