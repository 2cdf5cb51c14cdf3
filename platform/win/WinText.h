// Text at the Win32 boundary: the helper speaks UTF-8 everywhere, the wide
// (W) functions take and return UTF-16. System error codes become the text
// Windows gives for them (FormatMessageW).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/Error.h"

namespace tavrin::platform::win {

// Invalid sequences become U+FFFD in both directions.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for code, without its trailing line break; a code
// without a message gives "Winapi error #<code>".
std::string SystemErrorText(DWORD code);

// "<op>: <system message>"
Error SysError(const std::string& op, DWORD code);

// "<op>: i/o timeout", of kind Timeout.
Error TimeoutError(const std::string& op);

}  // namespace tavrin::platform::win
