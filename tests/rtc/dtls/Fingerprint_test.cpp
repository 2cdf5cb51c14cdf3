#include "rtc/dtls/Fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::rtc::dtls {
namespace {

std::string hexPairs(size_t count, const char* pair) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ':';
    s += pair;
  }
  return s;
}

TEST(FingerprintParse, Accepted) {
  struct Case {
    std::string input, algorithm, canonical;
    size_t size;
  } cases[] = {
      {"sha-256 " + hexPairs(32, "AB"), "sha-256", "sha-256 " + hexPairs(32, "AB"), 32},
      {"SHA-256 " + hexPairs(32, "0f"), "sha-256", "sha-256 " + hexPairs(32, "0F"), 32},
      {"  sha-1  " + hexPairs(20, "01") + " \r\n", "sha-1", "sha-1 " + hexPairs(20, "01"), 20},
      {"sha-224 " + hexPairs(28, "9A"), "sha-224", "sha-224 " + hexPairs(28, "9A"), 28},
      {"sha-384 " + hexPairs(48, "FF"), "sha-384", "sha-384 " + hexPairs(48, "FF"), 48},
      {"sha-512 " + hexPairs(64, "00"), "sha-512", "sha-512 " + hexPairs(64, "00"), 64},
  };
  for (const Case& c : cases) {
    auto fp = Fingerprint::Parse(c.input);
    ASSERT_TRUE(fp.ok()) << c.input << ": " << fp.error().Message();
    EXPECT_EQ(fp->algorithm, c.algorithm);
    EXPECT_EQ(fp->digest.size(), c.size);
    EXPECT_EQ(fp->String(), c.canonical);
  }
}

TEST(FingerprintParse, Refused) {
  struct Case {
    std::string input, reason;
  } cases[] = {
      {"", "want"},
      {"sha-256", "want"},
      {"md5 " + hexPairs(16, "AB"), "unsupported hash function \"md5\""},
      {"sha-257 " + hexPairs(32, "AB"), "unsupported hash function"},
      {"sha-256 " + hexPairs(31, "AB"), "digest has 31 bytes, want 32"},
      {"sha-256 " + hexPairs(33, "AB"), "digest has 33 bytes, want 32"},
      {"sha-256 " + hexPairs(32, "AB") + ":", "malformed"},
      {"sha-256 " + hexPairs(31, "AB") + ":A", "malformed"},
      {"sha-256 " + hexPairs(31, "AB") + ":GG", "malformed"},
      {"sha-256 " + hexPairs(31, "AB") + "-AB", "malformed"},
      {"sha-256 ABCD" + hexPairs(30, "AB"), "malformed"},
  };
  for (const Case& c : cases) {
    auto fp = Fingerprint::Parse(c.input);
    ASSERT_FALSE(fp.ok()) << c.input;
    EXPECT_NE(fp.error().Message().find(c.reason), std::string::npos)
        << c.input << " -> " << fp.error().Message();
  }
}

TEST(FingerprintOfCertificate, UnknownHashAndNoCertificate) {
  EXPECT_FALSE(Fingerprint::OfCertificate(nullptr, "sha-256").ok());
  EXPECT_FALSE(Fingerprint::OfCertificate(nullptr, "md5").ok());
}

}  // namespace
}  // namespace tavrin::rtc::dtls
