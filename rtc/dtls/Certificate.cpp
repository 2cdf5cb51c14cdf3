#include "rtc/dtls/Certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/Str.h"

namespace tavrin::rtc::dtls {

namespace {

struct BNDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

Error setRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, BNDeleter> serial(BN_new());
  // 64 bits with the top one set: never zero, always the same length.
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    return detail::OpenSSLError("certificate serial number");
  }
  return Error();
}

Error setName(X509* cert, std::string_view commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  std::string cn(commonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return detail::OpenSSLError("certificate name");
  }
  return Error();
}

}  // namespace

Certificate::Certificate(detail::PKeyPtr key, detail::X509Ptr cert, Fingerprint fingerprint)
    : key_(std::move(key)), cert_(std::move(cert)), fingerprint_(std::move(fingerprint)) {}

Result<Certificate> Certificate::Generate(std::string_view commonName) {
  auto fail = [](const Error& cause) { return Error::Wrap("generating the DTLS certificate: ", cause); };
  detail::ClearOpenSSLErrors();

  detail::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(detail::OpenSSLError("P-256 key generation"));

  detail::X509Ptr cert(X509_new());
  if (!cert) return fail(detail::OpenSSLError("X509_new"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(detail::OpenSSLError("certificate version"));
  }
  if (Error err = setRandomSerial(cert.get())) return fail(err);
  if (Error err = setName(cert.get(), commonName)) return fail(err);

  constexpr long kDay = 24 * 60 * 60;
  constexpr long kValiditySeconds = std::chrono::duration_cast<std::chrono::seconds>(kValidity).count();
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) {
    return fail(detail::OpenSSLError("certificate validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(detail::OpenSSLError("certificate public key"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(detail::OpenSSLError("certificate signature"));
  }

  auto fingerprint = Fingerprint::OfCertificate(cert.get(), "sha-256");
  if (!fingerprint) return fail(fingerprint.error());
  return Certificate(std::move(key), std::move(cert), std::move(fingerprint).value());
}

}  // namespace tavrin::rtc::dtls
