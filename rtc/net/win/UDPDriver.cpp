#include "rtc/net/UDPDriver.h"

#include <winsock2.h>

#include "common/Log.h"
#include "common/Str.h"
#include "rtc/net/win/Winsock.h"

namespace tavrin::rtc::net {

namespace {

// Datagrams taken per wake-up before deadlines get a look: a flood must not
// starve retransmission and liveness timers.
constexpr int kMaxBurst = 64;

DWORD waitTimeoutMs(SteadyTime deadline, SteadyTime now) {
  if (deadline == SteadyTime::max()) return WSA_INFINITE;
  if (deadline <= now) return 0;
  // Round up so we never wake a hair before the deadline and spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > 60'000 ? 60'000 : static_cast<DWORD>(ms);
}

}  // namespace

// Two events: one the socket sets when datagrams wait (WSAEventSelect
// FD_READ), one that Wake sets.
class UDPDriver::Waiter {
 public:
  Waiter(WSAEVENT socketEvent, WSAEVENT wakeEvent) : socketEvent(socketEvent), wakeEvent(wakeEvent) {}
  ~Waiter() {
    ::WSACloseEvent(socketEvent);
    ::WSACloseEvent(wakeEvent);
  }
  const WSAEVENT socketEvent;
  const WSAEVENT wakeEvent;
};

Result<std::unique_ptr<UDPDriver>> UDPDriver::Create(std::unique_ptr<UDPSocket> socket, Handler& handler) {
  WSAEVENT socketEvent = ::WSACreateEvent();
  if (socketEvent == WSA_INVALID_EVENT) return win::SocketError("WSACreateEvent", ::WSAGetLastError());
  WSAEVENT wakeEvent = ::WSACreateEvent();
  if (wakeEvent == WSA_INVALID_EVENT) {
    ::WSACloseEvent(socketEvent);
    return win::SocketError("WSACreateEvent", ::WSAGetLastError());
  }
  auto waiter = std::make_unique<Waiter>(socketEvent, wakeEvent);
  if (::WSAEventSelect(static_cast<SOCKET>(socket->Native()), socketEvent, FD_READ) != 0) {
    return win::SocketError("WSAEventSelect", ::WSAGetLastError());
  }
  return std::unique_ptr<UDPDriver>(new UDPDriver(std::move(socket), handler, std::move(waiter)));
}

UDPDriver::UDPDriver(std::unique_ptr<UDPSocket> socket, Handler& handler, std::unique_ptr<Waiter> waiter)
    : socket_(std::move(socket)), handler_(handler), waiter_(std::move(waiter)) {}

UDPDriver::~UDPDriver() { Stop(); }

void UDPDriver::Wake() {
  std::lock_guard lock(mu_);
  if (waiter_) ::WSASetEvent(waiter_->wakeEvent);  // none once stopped
}

void UDPDriver::releaseIO() {
  std::unique_ptr<Waiter> waiter;
  std::unique_ptr<UDPSocket> socket;
  {
    std::lock_guard lock(mu_);
    if (joining_ || thread_.joinable()) return;  // never while the thread may use them
    waiter = std::move(waiter_);
    socket = std::move(socket_);
  }
}

void UDPDriver::run() {
  const SOCKET s = static_cast<SOCKET>(socket_->Native());
  for (;;) {
    std::vector<std::function<void(SteadyTime)>> tasks;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(SteadyClock::now());

    SteadyTime now = SteadyClock::now();
    SteadyTime next = handler_.NextTimeout();
    if (next <= now) {
      handler_.HandleTimeout(now);
      next = handler_.NextTimeout();
      now = SteadyClock::now();
    }
    // One timeout per round: a handler still due waits with 0 and gets it
    // again next round, so datagrams are never starved by timers.
    const WSAEVENT events[2] = {waiter_->socketEvent, waiter_->wakeEvent};
    const DWORD rc = ::WSAWaitForMultipleEvents(2, events, FALSE, waitTimeoutMs(next, now), FALSE);
    if (rc == WSA_WAIT_FAILED) {
      Log(Cat("[rtc] wait failed: ", win::SocketError("WSAWaitForMultipleEvents", ::WSAGetLastError()).Message()));
      return;
    }
    ::WSAResetEvent(waiter_->wakeEvent);
    // Reset the socket's event before reading: a datagram that arrives
    // while we read sets it again (FD_READ is re-armed by every receive).
    WSANETWORKEVENTS happened{};
    ::WSAEnumNetworkEvents(s, waiter_->socketEvent, &happened);
    for (int i = 0; i < kMaxBurst; ++i) {
      auto d = socket_->Receive();
      // A receive error on UDP is per-datagram; the socket stays usable.
      if (!d.ok() || !d->has_value()) break;
      handler_.HandleDatagram(**d, SteadyClock::now());
    }
  }
}

}  // namespace tavrin::rtc::net
