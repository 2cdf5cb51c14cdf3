// Scarcity for a death-test child (the child alone is limited): no
// descriptor beyond the next free one, or no new thread at all. A start-up
// under either must fail with an error value, not crash.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::rtc::testing {

// One more descriptor may be opened, then EMFILE.
inline bool AllowOneMoreDescriptor() {
  const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (next < 0) return false;
  close(next);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(next) + 1;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Thread creation fails with EAGAIN from now on. RLIMIT_NPROC does not bind
// root, so root gives itself up first (to nobody).
inline bool ForbidNewThreads() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace tavrin::rtc::testing
