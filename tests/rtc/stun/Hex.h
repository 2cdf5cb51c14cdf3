#pragma once

// Test vectors are written as hex with spaces between fields (as RFC 5769
// prints them); anything that is not a hex digit is skipped.

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrin::test {

inline std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace tavrin::test
