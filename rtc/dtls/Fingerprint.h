// A certificate fingerprint as SDP's a=fingerprint carries it (RFC 8122 §5):
// the hash function's name and the digest of the DER certificate, written
// as upper-case hex pairs joined by colons ("sha-256 AB:CD:...").
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace tavrin::rtc::dtls {

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"
  std::vector<uint8_t> digest;

  // Parses the attribute value after "a=fingerprint:" as SDP carries it
  // (RFC 8122 §5): any hash name (kept in lower case) and a 2HEX *(":" 2HEX)
  // digest, in either case, whose length is checked for the hash functions
  // whose size is known. What an SDP parser accepts.
  static Result<Fingerprint> ParseAttribute(std::string_view value);
  // ParseAttribute, and the hash must be one we can compute: what can check
  // a certificate.
  static Result<Fingerprint> Parse(std::string_view value);
  // The digest of cert with the named hash function.
  static Result<Fingerprint> OfCertificate(const X509* cert, std::string_view algorithm);

  bool IsNil() const { return algorithm.empty(); }
  // A hash we can compute, with a digest of its size.
  bool Checkable() const;
  // "sha-256 AB:CD:..."; the form our answer writes.
  std::string String() const;
  // Just the "AB:CD:..." part.
  std::string DigestText() const;

  bool operator==(const Fingerprint&) const = default;
};

}  // namespace tavrin::rtc::dtls
