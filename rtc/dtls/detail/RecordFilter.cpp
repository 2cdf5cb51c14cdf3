#include "rtc/dtls/detail/RecordFilter.h"

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

namespace tavrin::rtc::dtls::detail {

namespace {
constexpr size_t kRecordHeaderLength = 13;  // RFC 6347 §4.1
constexpr size_t kGCMOverhead = 8 + 16;     // explicit nonce + tag (RFC 5288)
constexpr size_t kPolyOverhead = 16;        // tag (RFC 7905)
}  // namespace

size_t MinProtectedRecordBody(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl);
  if (!cipher) cipher = SSL_get_current_cipher(ssl);
  if (cipher && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) return kPolyOverhead;
  return kGCMOverhead;
}

bool HasShortProtectedRecord(std::span<const uint8_t> datagram, size_t minBody) {
  while (datagram.size() >= kRecordHeaderLength) {
    size_t epoch = size_t{datagram[3]} << 8 | datagram[4];
    size_t length = size_t{datagram[11]} << 8 | datagram[12];
    if (epoch != 0 && length < minBody) return true;
    if (datagram.size() - kRecordHeaderLength < length) return false;
    datagram = datagram.subspan(kRecordHeaderLength + length);
  }
  return false;
}

}  // namespace tavrin::rtc::dtls::detail
