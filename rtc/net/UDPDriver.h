// The thread that drives one peer connection's socket: it waits (poll(2),
// WSAWaitForMultipleEvents) for a datagram, a posted task or the handler's next deadline, whichever
// comes first, and hands each to the handler with the current time. The
// protocol state machines stay sans-I/O; this is their only clock and the
// only caller of the handler, so the handler needs no lock of its own for
// state it touches only from here.
//
// Threading: Create makes the driver, Start spawns its thread (so whatever
// the handler needs, e.g. the driver itself, can be wired in between);
// Post and Wake are safe from any thread; Stop (also run by the destructor)
// joins it and must not be called from the driver thread itself; when
// several threads call Stop, each returns only once the thread has ended.
// The driver owns the socket and its wake-up means, and gives both back to
// the system in Stop: a closed peer connection holds no descriptor, however
// long its owner keeps the object.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "common/Time.h"
#include "rtc/net/UDPSocket.h"

namespace tavrin::rtc::net {

class UDPDriver {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void HandleDatagram(const Datagram& datagram, SteadyTime now) = 0;
    // Called once the deadline NextTimeout named has passed.
    virtual void HandleTimeout(SteadyTime now) = 0;
    // SteadyTime::max() for none; asked again after every callback. A
    // getter: it must not act (it may be asked more than once per round).
    virtual SteadyTime NextTimeout() = 0;
  };

  // handler must outlive the driver (or its Stop).
  static Result<std::unique_ptr<UDPDriver>> Create(std::unique_ptr<UDPSocket> socket, Handler& handler);
  // Once; the handler is called from the new thread from then on. Fails
  // when the system refuses the thread; the driver is then as if stopped.
  Error Start();
  ~UDPDriver();
  UDPDriver(const UDPDriver&) = delete;
  UDPDriver& operator=(const UDPDriver&) = delete;

  // Valid until Stop.
  UDPSocket& Socket() { return *socket_; }
  // Runs task on the driver thread, in posting order, with the time.
  void Post(std::function<void(SteadyTime now)> task);
  // Makes the driver ask NextTimeout again (after a state change made
  // outside the driver thread).
  void Wake();
  void Stop();

 private:
  // The platform's means to wait for the socket or a wake-up (an eventfd
  // and poll on POSIX, two WSA events on Windows).
  class Waiter;
  UDPDriver(std::unique_ptr<UDPSocket> socket, Handler& handler, std::unique_ptr<Waiter> waiter);
  void run();
  // After the thread has ended: closes the socket and the wake-up means.
  void releaseIO();

  std::unique_ptr<UDPSocket> socket_;
  Handler& handler_;
  std::unique_ptr<Waiter> waiter_;
  std::mutex mu_;
  std::vector<std::function<void(SteadyTime)>> tasks_;
  bool stopping_ = false;
  bool joining_ = false;  // a Stop is joining thread_
  std::condition_variable joinedCV_;
  std::thread thread_;
};

}  // namespace tavrin::rtc::net
