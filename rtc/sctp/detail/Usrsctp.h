// The process-wide side of usrsctp: one initialisation, one lock, the
// registry of connections and the timer clock.
//
// usrsctp is a library of globals. We start it without threads
// (usrsctp_init_nothreads), so nothing inside it runs unless one of our
// threads calls in, always under Lock(). Its one callback into us,
// conn_output, therefore runs on the calling thread with the lock held; it
// may be for another association than the caller's (a timer of B firing
// while A's thread advances the timers), so it only appends to that
// association's Outbox, which the owner drains on its own thread.
//
// A connection's address inside usrsctp is an opaque number from this
// registry, never a pointer: the address ends up inside SCTP state cookies
// that travel to the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Time.h"

namespace tavrin::rtc::sctp::detail {

// Packets usrsctp produced for one association, filled under the library
// lock by any thread, drained by the owner.
class Outbox {
 public:
  void Push(const void* data, size_t length);
  std::optional<std::vector<uint8_t>> Pop();

 private:
  std::mutex mu_;  // leaf: taken inside the library lock or alone
  std::deque<std::vector<uint8_t>> packets_;
};

class Usrsctp {
 public:
  // Initialises usrsctp on first use; the library stays up for the life of
  // the process (usrsctp_finish would fail while any socket lingers).
  static Usrsctp& Instance();

  // Every call into usrsctp holds this.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }

  // Under Lock(): a new address for usrsctp (registered with it) whose
  // packets go to outbox. Ids are never reused.
  uint32_t Register(Outbox* outbox);
  // Under Lock(): packets for id are dropped from now on.
  void Deregister(uint32_t id);

  // Under Lock(): runs usrsctp's timers up to now. Every owner calls it from
  // its own clock; the first call sets the origin, and a clock that goes
  // back (a test starting afresh) restarts the count from there.
  void AdvanceTimers(SteadyTime now);

  // How often owners should advance the timers: usrsctp's own timer thread
  // ticks at this rate.
  static constexpr Nanoseconds kTimerInterval = std::chrono::milliseconds(10);

 private:
  Usrsctp();
  static int onOutput(void* address, void* buffer, size_t length, uint8_t tos, uint8_t setDF) noexcept;

  std::mutex mu_;
  std::map<uint32_t, Outbox*> outboxes_;
  uint32_t nextID_ = 1;
  std::optional<SteadyTime> timerClock_;
};

}  // namespace tavrin::rtc::sctp::detail
