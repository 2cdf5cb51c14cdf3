// Randomness is always injected: a RandomSource is what identifiers,
// credentials and sequence starts are drawn from, so that tests run from a
// seed and production draws from a cryptographic generator (the WebRTC
// stack's ice::CryptoRandom). Callers that need fewer bits truncate.
#pragma once

#include <cstdint>
#include <functional>

namespace tavrin {

using RandomSource = std::function<uint64_t()>;

}  // namespace tavrin
