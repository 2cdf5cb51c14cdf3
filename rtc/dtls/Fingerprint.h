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

  // Parses the attribute value after "a=fingerprint:". The hash name is
  // matched without regard to case, as are the hex digits (RFC 8122 asks for
  // upper case, but lower case costs nothing to accept). Hash functions we
  // cannot compute, and digests of the wrong length, are errors.
  static Result<Fingerprint> Parse(std::string_view value);
  // The digest of cert with the named hash function.
  static Result<Fingerprint> OfCertificate(const X509* cert, std::string_view algorithm);

  bool IsNil() const { return algorithm.empty(); }
  // "sha-256 AB:CD:..."; the form our answer writes.
  std::string String() const;
  // Just the "AB:CD:..." part.
  std::string DigestText() const;

  bool operator==(const Fingerprint&) const = default;
};

}  // namespace tavrin::rtc::dtls
