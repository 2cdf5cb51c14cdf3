#include "common/LogText.h"

#include <cstdint>
#include <cstdio>

#include "common/Str.h"

namespace tavrin {

namespace {

// Characters that are valid and yet rewrite what a reader sees: C1 controls
// (U+0085 ends a line for some tools), the line and paragraph separators,
// and the marks and overrides that reorder the rest of a line.
bool invisibleFormatting(uint32_t cp) {
  return (cp >= 0x80 && cp < 0xA0) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The escape for the character cp, or empty when it is shown as it is.
std::string_view escapeOf(uint32_t cp, char (&buf)[8]) {
  switch (cp) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: break;
  }
  int n = 0;
  if (cp < 0x20 || cp == 0x7F) {
    n = std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (invisibleFormatting(cp)) {
    n = std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  }
  return std::string_view(buf, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

std::string EscapeLogText(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
  char buf[8];
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = DecodeUTF8(text, i, cp);
    std::string_view shown;
    if (len == 0) {
      len = 1;
      const int n = std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      shown = std::string_view(buf, static_cast<size_t>(n));
    } else {
      shown = escapeOf(cp, buf);
      if (shown.empty()) shown = text.substr(i, len);
    }
    if (out.size() + shown.size() > maxBytes) break;
    out.append(shown);
    i += len;
  }
  if (i < text.size()) out.append(Cat("...(+", text.size() - i, " bytes)"));
  return out;
}

}  // namespace tavrin
