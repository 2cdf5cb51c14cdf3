// Small text helpers shared by the SDP parser and answer writer.
#pragma once

#include "common/Str.h"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::rtc::sdp::detail {

using tavrin::SplitFields;  // runs of spaces and tabs; no empty tokens
std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);
inline bool EqualNoCase(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

// A whole decimal number without sign that fits T.
template <class T>
bool ParseUInt(std::string_view s, T& out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = value;
  return true;
}

}  // namespace tavrin::rtc::sdp::detail
