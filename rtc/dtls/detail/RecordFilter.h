// Screening of received datagrams for records OpenSSL 3.0 mishandles.
//
// OpenSSL 3.0 treats a protected record shorter than the AEAD's explicit
// nonce and tag as an internal error and fails the connection, where DTLS
// must silently discard bad records (RFC 6347 §4.1.2.7); one forged datagram
// would be enough to end a session. No valid record is that short, so such
// datagrams are dropped before OpenSSL sees them.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::rtc::dtls::detail {

// The shortest body a record of a protected epoch can validly have under
// the cipher suite ssl uses or is negotiating: 8 + 16 for AES-GCM, 16 for
// ChaCha20-Poly1305 (RFC 7905), and the larger while no suite is known.
size_t MinProtectedRecordBody(const SSL* ssl);

// Whether datagram holds a record of a protected epoch (not 0) whose body is
// shorter than minBody. A record running past the datagram's end stops the
// scan: OpenSSL drops that one by itself.
bool HasShortProtectedRecord(std::span<const uint8_t> datagram, size_t minBody);

}  // namespace tavrin::rtc::dtls::detail
