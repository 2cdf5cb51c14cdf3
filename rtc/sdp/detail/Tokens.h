// Small text helpers shared by the SDP parser and answer writer.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::rtc::sdp::detail {

// Splits at runs of spaces and tabs; no empty tokens.
std::vector<std::string_view> SplitFields(std::string_view s);
std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);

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
