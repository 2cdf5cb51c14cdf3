#include "rtc/dtls/detail/DTLSContext.h"

#include <openssl/srtp.h>
#include <openssl/ssl.h>

#include <string>

#include "common/Str.h"

namespace tavrin::rtc::dtls::detail {

namespace {

using srtp::SRTPProfile;

// ECDHE (forward secrecy) with AEAD ciphers only, which every WebRTC peer
// offers; the RSA entries serve peers with RSA certificates when we are the
// server. Keeping to AEAD also bounds the shortest valid protected record
// (see RecordFilter.h).
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

const char* openSSLProfileName(SRTPProfile profile) {
  switch (profile) {
    case SRTPProfile::AES_CM_128_HMAC_SHA1_80: return "SRTP_AES128_CM_SHA1_80";
    case SRTPProfile::AEAD_AES_128_GCM: return "SRTP_AEAD_AES_128_GCM";
  }
  return "";
}

}  // namespace

std::optional<SRTPProfile> SRTPProfileFromID(unsigned long id) {
  switch (id) {
    case SRTP_AES128_CM_SHA1_80: return SRTPProfile::AES_CM_128_HMAC_SHA1_80;
    case SRTP_AEAD_AES_128_GCM: return SRTPProfile::AEAD_AES_128_GCM;
    default: return std::nullopt;
  }
}

Result<SSLCtxPtr> NewDTLSContext(const std::vector<SRTPProfile>& profiles, const Certificate& certificate) {
  SSLCtxPtr owned(SSL_CTX_new(DTLS_method()));
  if (!owned) return OpenSSLError("SSL_CTX_new");
  SSL_CTX* ctx = owned.get();

  // Takes references: the context does not depend on certificate's lifetime.
  if (SSL_CTX_use_certificate(ctx, certificate.X509Certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, certificate.PrivateKey()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return OpenSSLError("installing the certificate");
  }
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return OpenSSLError("restricting to DTLS 1.2");
  }
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return OpenSSLError("cipher list");
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return OpenSSLError("groups");

  std::string names;
  for (SRTPProfile p : profiles) {
    if (!names.empty()) names += ':';
    names += openSSLProfileName(p);
  }
  // Unlike its neighbours, this one returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, names.c_str()) != 0) {
    return OpenSSLError(Cat("SRTP profiles ", Quote(names)));
  }
  // Both sides present certificates (RFC 5763 §5). The transport installs
  // the callback that judges the peer's by its fingerprint.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // One handshake per context: nothing to resume, and renegotiation would
  // change the certificate after it was checked. The MTU is configured, as
  // memory BIOs have none to query.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
  return owned;
}

}  // namespace tavrin::rtc::dtls::detail
