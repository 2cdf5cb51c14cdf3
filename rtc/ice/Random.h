// Randomness for ICE, always injected: tie-breakers, transaction IDs and
// credentials come from a RandomSource so that tests run from a seed and
// production draws from OpenSSL's generator.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "common/Random.h"
#include <string>

namespace tavrin::rtc::ice {

using tavrin::RandomSource;

// OpenSSL's RAND_bytes: credentials authenticate every check, so they must
// not be guessable.
RandomSource CryptoRandom();

// n characters of the ice-char alphabet (ALPHA / DIGIT / "+" / "/").
std::string RandomICEString(const RandomSource& random, size_t n);

// A STUN transaction ID (96 random bits).
std::array<uint8_t, 12> RandomTransactionID(const RandomSource& random);

}  // namespace tavrin::rtc::ice
