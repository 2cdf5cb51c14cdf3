// tavrin-pipe-relay: the Windows end of the service simulator.
//
//   tavrin-pipe-relay.exe <pipe name> <TCP port on 127.0.0.1>
//
// Creates the named pipe, writes "listening" on standard output, waits for
// one client (the helper), then connects to the simulator on the loopback
// port and carries bytes both ways until either side closes: the simulator
// closing its socket closes the pipe (the helper reads the end of the
// stream), the helper closing the pipe closes the socket. One simulator
// (tools/service-sim) thus serves the Linux and the Windows helper.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::wstring widen(const char* s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

// One overlapped transfer on the pipe, waited for; bytes moved or 0 at the
// end of the stream or on failure.
DWORD pipeIO(HANDLE pipe, bool read, char* buf, DWORD len) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  BOOL ok = read ? ::ReadFile(pipe, buf, len, nullptr, &ov) : ::WriteFile(pipe, buf, len, nullptr, &ov);
  if (ok || ::GetLastError() == ERROR_IO_PENDING || ::GetLastError() == ERROR_MORE_DATA) {
    ok = ::GetOverlappedResult(pipe, &ov, &n, TRUE);
    if (!ok && ::GetLastError() == ERROR_MORE_DATA) ok = TRUE;
  }
  ::CloseHandle(ov.hEvent);
  return ok ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <pipe name> <port>\n", argc > 0 ? argv[0] : "tavrin-pipe-relay");
    return 2;
  }
  const int port = std::atoi(argv[2]);
  HANDLE pipe = ::CreateNamedPipeW(widen(argv[1]).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "CreateNamedPipeW failed: %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);

  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD ignored = 0;
  if (!::ConnectNamedPipe(pipe, &ov)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      if (!::GetOverlappedResult(pipe, &ov, &ignored, TRUE)) return 1;
    } else if (err != ERROR_PIPE_CONNECTED) {
      std::fprintf(stderr, "ConnectNamedPipe failed: %lu\n", err);
      return 1;
    }
  }
  ::CloseHandle(ov.hEvent);

  WSADATA wsa{};
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock == INVALID_SOCKET || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect to 127.0.0.1:%d failed: %d\n", port, ::WSAGetLastError());
    return 1;
  }

  // Helper to simulator; the helper closing its end closes our sending side.
  std::thread up([&] {
    char buf[4096];
    for (DWORD n; (n = pipeIO(pipe, true, buf, sizeof buf)) > 0;) {
      if (::send(sock, buf, static_cast<int>(n), 0) != static_cast<int>(n)) break;
    }
    ::shutdown(sock, SD_SEND);
  });
  // Simulator to helper; the simulator closing its socket ends the pipe.
  char buf[4096];
  for (int n; (n = ::recv(sock, buf, sizeof buf, 0)) > 0;) {
    if (pipeIO(pipe, false, buf, static_cast<DWORD>(n)) != static_cast<DWORD>(n)) break;
  }
  ::CancelIoEx(pipe, nullptr);  // wakes the reading thread
  ::CloseHandle(pipe);
  up.join();
  ::closesocket(sock);
  return 0;
}
