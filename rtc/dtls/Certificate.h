// Certificate: the key pair and self-signed X.509 certificate a peer
// connection presents in its DTLS handshake. Each peer connection makes a
// fresh one; the viewer learns it only through the SHA-256 fingerprint in
// our answer, so nothing about it needs to be trusted by a CA.
//
// Immutable after Generate; may be read from any thread. DTLS contexts take
// their own references to the key and certificate, so a transport may
// outlive the Certificate it was built from.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <string_view>

#include "common/Result.h"
#include "rtc/dtls/Fingerprint.h"
#include "rtc/dtls/detail/OpenSSLHandles.h"

namespace tavrin::rtc::dtls {

class Certificate {
 public:
  static constexpr std::string_view kDefaultCommonName = "tavrin";
  static constexpr std::chrono::hours kValidity{24 * 30};

  // A new ECDSA P-256 key and a certificate for it: random 64-bit serial,
  // subject and issuer CN=commonName, signed with ECDSA-SHA256, valid from a
  // day ago (peers with a slow clock) for kValidity after now.
  static Result<Certificate> Generate(std::string_view commonName = kDefaultCommonName);

  Certificate(Certificate&&) noexcept = default;
  Certificate& operator=(Certificate&&) noexcept = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The "sha-256 AB:CD:..." value for a=fingerprint.
  const Fingerprint& SHA256Fingerprint() const { return fingerprint_; }

  // Borrowed handles, valid for this object's lifetime.
  EVP_PKEY* PrivateKey() const { return key_.get(); }
  X509* X509Certificate() const { return cert_.get(); }

 private:
  Certificate(detail::PKeyPtr key, detail::X509Ptr cert, Fingerprint fingerprint);

  detail::PKeyPtr key_;
  detail::X509Ptr cert_;
  Fingerprint fingerprint_;
};

}  // namespace tavrin::rtc::dtls
