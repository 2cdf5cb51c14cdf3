#include "rtc/ice/Random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace tavrin::rtc::ice {

RandomSource CryptoRandom() {
  return [] {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      // Without entropy no credential is safe to hand out; this cannot be
      // an error value because every caller needs a number.
      std::abort();
    }
    return v;
  };
}

std::string RandomICEString(const RandomSource& random, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(n);
  uint64_t bits = 0;
  int left = 0;
  for (size_t i = 0; i < n; ++i) {
    if (left < 6) {
      bits = random();
      left = 64;
    }
    out.push_back(kAlphabet[bits & 63]);
    bits >>= 6;
    left -= 6;
  }
  return out;
}

std::array<uint8_t, 12> RandomTransactionID(const RandomSource& random) {
  std::array<uint8_t, 12> id{};
  for (size_t i = 0; i < id.size(); i += 4) {
    const uint64_t r = random();
    for (size_t k = 0; k < 4; ++k) id[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  return id;
}

}  // namespace tavrin::rtc::ice
