#include "rtc/dtls/detail/OpenSSLHandles.h"

#include <openssl/err.h>

#include <string>

#include "common/Str.h"

namespace tavrin::rtc::dtls::detail {

Error OpenSSLError(std::string_view context, std::string_view fallback) {
  std::string reasons;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!reasons.empty()) reasons += "; ";
    reasons += text;
  }
  if (reasons.empty()) reasons = fallback;
  return Error::New(Cat(context, ": ", reasons));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

}  // namespace tavrin::rtc::dtls::detail
