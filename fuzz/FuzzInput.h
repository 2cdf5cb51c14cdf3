// What every target starts from: the fuzzer's bytes as a view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const uint8_t> AsBytes(const uint8_t* data, size_t size) { return {data, size}; }

// A property the target checks failed: stop here so the fuzzer keeps the
// input (an abort is reported like a crash).
inline void Require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace tavrin::fuzz
