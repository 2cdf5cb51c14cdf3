#include "platform/win/PipeTrust.h"

#include <sddl.h>

#include <memory>
#include <vector>

#include "common/Result.h"
#include "common/Str.h"
#include "platform/win/WinText.h"

namespace tavrin::platform::win {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER of a process, in a buffer that owns the SID it points to.
Result<std::vector<uint8_t>> processUser(HANDLE process, const std::string& what) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return SysError("OpenProcessToken " + what, ::GetLastError());
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return SysError("GetTokenInformation " + what, ::GetLastError());
  }
  return buf;
}

PSID sidOf(std::vector<uint8_t>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

bool TrustedServerUser(PSID server, PSID self) {
  if (server == nullptr || !::IsValidSid(server)) return false;
  if (::IsWellKnownSid(server, WinLocalSystemSid)) return true;
  return self != nullptr && ::IsValidSid(self) && ::EqualSid(server, self);
}

Error CheckPipeServer(HANDLE pipe, const std::string& op) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return SysError(op + ": GetNamedPipeServerProcessId", ::GetLastError());
  UniqueHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!server) return SysError(Cat(op, ": OpenProcess ", pid), ::GetLastError());
  auto serverUser = processUser(server.get(), Cat("of server process ", pid));
  if (!serverUser) return Error::Wrap(op + ": ", serverUser.error());
  auto selfUser = processUser(::GetCurrentProcess(), "of this process");
  if (!selfUser) return Error::Wrap(op + ": ", selfUser.error());
  if (!TrustedServerUser(sidOf(*serverUser), sidOf(*selfUser))) {
    return Error::New(Cat(op, ": untrusted pipe server (user ", sidText(sidOf(*serverUser)), ")"));
  }
  return {};
}

}  // namespace tavrin::platform::win
