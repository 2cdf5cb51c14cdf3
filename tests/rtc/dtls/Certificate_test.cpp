#include "rtc/dtls/Certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <regex>
#include <string>

namespace tavrin::rtc::dtls {
namespace {

std::string serialText(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

TEST(Certificate, SelfSignedP256WithSHA256Fingerprint) {
  auto generated = Certificate::Generate();
  ASSERT_TRUE(generated.ok()) << generated.error().Message();
  const Certificate& c = generated.value();
  X509* cert = c.X509Certificate();

  EXPECT_EQ(EVP_PKEY_get_base_id(c.PrivateKey()), EVP_PKEY_EC);
  char group[64] = {};
  size_t groupLength = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(c.PrivateKey(), group, sizeof group, &groupLength), 1);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, c.PrivateKey()), 1) << "signed by its own key";
  EXPECT_EQ(X509_check_private_key(cert, c.PrivateKey()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "tavrin");

  // Valid now, for about a month.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 31);  // a day back for slow clocks plus 30 ahead

  const Fingerprint& fp = c.SHA256Fingerprint();
  EXPECT_TRUE(std::regex_match(fp.String(), std::regex("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}")))
      << fp.String();
  auto recomputed = Fingerprint::OfCertificate(cert, "sha-256");
  ASSERT_TRUE(recomputed.ok());
  EXPECT_EQ(recomputed.value(), fp);
  auto parsed = Fingerprint::Parse(fp.String());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value(), fp);
}

TEST(Certificate, EachOneIsFresh) {
  auto a = Certificate::Generate();
  auto b = Certificate::Generate("other");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->SHA256Fingerprint(), b->SHA256Fingerprint());
  EXPECT_NE(serialText(a->X509Certificate()), serialText(b->X509Certificate()));
  EXPECT_EQ(serialText(a->X509Certificate()).size(), 16u) << "64-bit serial, top bit set";
}

}  // namespace
}  // namespace tavrin::rtc::dtls
