// Cat(...): joins strings, numbers and errors into one string. The helper's
// log lines and error texts are built with it (the layouts are fixed texts
// with a few values in between, so a format engine adds nothing).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/Error.h"

namespace tavrin {

namespace detail {
inline void catOne(std::string& out, std::string_view s) { out.append(s); }
inline void catOne(std::string& out, const std::string& s) { out.append(s); }
inline void catOne(std::string& out, const char* s) { out.append(s); }
inline void catOne(std::string& out, char c) { out.push_back(c); }
inline void catOne(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void catOne(std::string& out, const Error& e) { out.append(e.Message()); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void catOne(std::string& out, I v) {
  out.append(std::to_string(v));
}
}  // namespace detail

template <class... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (detail::catOne(out, args), ...);
  return out;
}

// Go's %q: the string in double quotes with Go escapes.
std::string Quote(std::string_view s);

// Equal when they differ only in the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Splits at runs of spaces and tabs; no empty fields.
std::vector<std::string_view> SplitFields(std::string_view s);

// Decodes the UTF-8 sequence starting at s[i] into cp; returns its length,
// or 0 when the byte at i does not start a valid (shortest-form, non
// surrogate) sequence.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

}  // namespace tavrin
