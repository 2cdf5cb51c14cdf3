#include "rtc/dtls/Fingerprint.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>

#include "common/Str.h"
#include "rtc/dtls/detail/OpenSSLHandles.h"

namespace tavrin::rtc::dtls {

namespace {

struct HashFunction {
  std::string_view name;  // RFC 8122 §5 hash-func token
  const EVP_MD* (*md)();
  size_t size;
};

// md2 and md5 are left out on purpose: a fingerprint is all that binds the
// DTLS certificate to the signalling, and those hashes no longer do that.
constexpr std::array<HashFunction, 5> kHashFunctions{{
    {"sha-1", EVP_sha1, 20},
    {"sha-224", EVP_sha224, 28},
    {"sha-256", EVP_sha256, 32},
    {"sha-384", EVP_sha384, 48},
    {"sha-512", EVP_sha512, 64},
}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const HashFunction* findHash(std::string_view name) {
  for (const HashFunction& h : kHashFunctions) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = lower(name[i]) == h.name[i];
    if (same) return &h;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {

// Digest sizes of hash names SDP may carry; md2 and md5 are recognised for
// their length only, never computed.
size_t knownDigestSize(std::string_view name) {
  if (const HashFunction* h = findHash(name)) return h->size;
  if (name == "md2" || name == "md5") return 16;
  return 0;
}

}  // namespace

bool Fingerprint::Checkable() const {
  const HashFunction* h = findHash(algorithm);
  return h != nullptr && digest.size() == h->size;
}

Result<Fingerprint> Fingerprint::ParseAttribute(std::string_view value) {
  std::string_view text = trim(value);
  size_t space = 0;
  while (space < text.size() && !isSpace(text[space])) ++space;
  std::string_view name = text.substr(0, space);
  std::string_view hex = trim(text.substr(space));
  if (name.empty() || hex.empty()) return Error::New("want \"<hash> <hex digest>\"");
  Fingerprint fp;
  for (char c : name) fp.algorithm.push_back(lower(c));
  // 2HEX *(":" 2HEX), RFC 8122 §5.
  for (size_t i = 0; i < hex.size(); i += 3) {
    int hi = hexValue(hex[i]);
    int lo = i + 1 < hex.size() ? hexValue(hex[i + 1]) : -1;
    bool last = i + 2 == hex.size();
    bool separatorOK = last || (i + 3 < hex.size() && hex[i + 2] == ':');
    if (hi < 0 || lo < 0 || !separatorOK) return Error::New("malformed fingerprint digest");
    fp.digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  const size_t want = knownDigestSize(fp.algorithm);
  if (want != 0 && fp.digest.size() != want) {
    return Error::New(Cat(fp.algorithm, " digest has ", fp.digest.size(), " bytes, want ", want));
  }
  return fp;
}

Result<Fingerprint> Fingerprint::Parse(std::string_view value) {
  Result<Fingerprint> fp = ParseAttribute(value);
  if (!fp) return Error::Wrap(Cat("invalid fingerprint ", Quote(value), ": "), fp.error());
  if (!findHash(fp->algorithm)) {
    return Error::New(Cat("invalid fingerprint ", Quote(value), ": unsupported hash function ", Quote(fp->algorithm)));
  }
  return fp;
}

Result<Fingerprint> Fingerprint::OfCertificate(const X509* cert, std::string_view algorithm) {
  const HashFunction* hash = findHash(algorithm);
  if (!hash) return Error::New(Cat("unsupported fingerprint hash function ", Quote(algorithm)));
  if (!cert) return Error::New("no certificate to fingerprint");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, hash->md(), md, &size) != 1) {
    return detail::OpenSSLError(Cat("certificate ", hash->name, " digest failed"));
  }
  return Fingerprint{std::string(hash->name), std::vector<uint8_t>(md, md + size)};
}

std::string Fingerprint::DigestText() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (uint8_t b : digest) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string Fingerprint::String() const { return Cat(algorithm, " ", DigestText()); }

}  // namespace tavrin::rtc::dtls
