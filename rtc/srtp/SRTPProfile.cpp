#include "rtc/srtp/SRTPProfile.h"

namespace tavrin::rtc::srtp {

size_t SRTPKeyLength(SRTPProfile profile) {
  switch (profile) {
    case SRTPProfile::AES_CM_128_HMAC_SHA1_80:
    case SRTPProfile::AEAD_AES_128_GCM: return 16;
  }
  return 0;
}

size_t SRTPSaltLength(SRTPProfile profile) {
  switch (profile) {
    case SRTPProfile::AES_CM_128_HMAC_SHA1_80: return 14;  // 112-bit salt, RFC 3711 §8.2
    case SRTPProfile::AEAD_AES_128_GCM: return 12;         // 96-bit salt, RFC 7714 §12
  }
  return 0;
}

std::string_view SRTPProfileName(SRTPProfile profile) {
  switch (profile) {
    case SRTPProfile::AES_CM_128_HMAC_SHA1_80: return "AES_CM_128_HMAC_SHA1_80";
    case SRTPProfile::AEAD_AES_128_GCM: return "AEAD_AES_128_GCM";
  }
  return "unknown";
}

}  // namespace tavrin::rtc::srtp
