// Owning handles for the OpenSSL objects the DTLS layer keeps, and the
// conversion of OpenSSL's error queue into our error values.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "common/Error.h"

namespace tavrin::rtc::dtls::detail {

struct PKeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct SSLCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SSLDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;

// "<context>: <reasons>" with every entry of this thread's OpenSSL error
// queue (ERR_error_string_n), which it empties; "<context>: <fallback>" when
// the queue holds nothing.
Error OpenSSLError(std::string_view context, std::string_view fallback = "unknown OpenSSL error");

// Empties this thread's OpenSSL error queue so that a later failure reports
// only its own reasons.
void ClearOpenSSLErrors();

}  // namespace tavrin::rtc::dtls::detail
