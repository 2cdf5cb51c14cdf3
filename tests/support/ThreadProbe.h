// Handshakes with a thread blocked inside the code under test, read from
// Linux's /proc: a test waits until the other thread really sits in poll(2)
// (or has blocked again since a mark) instead of sleeping and hoping it
// got there on a loaded machine.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tavrin::testing {

inline pid_t CurrentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The number of the system call the thread is blocked in, -1 when it is
// running or the entry cannot be read.
inline long CurrentSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// How often the thread has given up the processor by blocking.
inline long VoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

inline bool InPoll(pid_t tid) {
  const long n = CurrentSyscall(tid);
#ifdef SYS_poll
  if (n == SYS_poll) return true;
#endif
  return n == SYS_ppoll;
}

// Waits (up to a generous bound, which only a broken test reaches) until
// done() holds; false on the bound.
template <class Done>
bool WaitFor(Done done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Until the thread is blocked in poll(2).
inline bool WaitUntilInPoll(pid_t tid) {
  return WaitFor([&] { return InPoll(tid); });
}

}  // namespace tavrin::testing
