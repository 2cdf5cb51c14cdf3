// SRTP protection profiles that DTLS-SRTP negotiates and SRTPSession applies,
// with the master key and salt sizes each one needs. Kept free of libsrtp2 so
// that the DTLS layer can name profiles without linking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrin::rtc::srtp {

// Enumerators carry the RFC names so they read the same as the SDP and
// DTLS-SRTP registry entries they come from.
enum class SRTPProfile {
  AES_CM_128_HMAC_SHA1_80,  // RFC 5764 §4.1.2, mandatory for WebRTC
  AEAD_AES_128_GCM,         // RFC 7714 §14.2
};

// Master key and salt lengths in bytes (RFC 3711 §8.2, RFC 7714 §12).
size_t SRTPKeyLength(SRTPProfile profile);
size_t SRTPSaltLength(SRTPProfile profile);
std::string_view SRTPProfileName(SRTPProfile profile);

// One direction's master key and master salt.
struct SRTPMasterKey {
  std::vector<uint8_t> key;
  std::vector<uint8_t> salt;
  bool operator==(const SRTPMasterKey&) const = default;
};

}  // namespace tavrin::rtc::srtp
