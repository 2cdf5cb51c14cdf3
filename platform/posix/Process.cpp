#include "platform/Process.h"

#include <limits.h>
#include <stdlib.h>  // defines __GLIBC__ where glibc is the C library
#include <unistd.h>

#include "platform/posix/SysError.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrin::platform {

int64_t CurrentProcessID() { return static_cast<int64_t>(::getpid()); }

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return SysError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tavrin::platform

namespace tavrin::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void PrepareStandardStreams() {}

// glibc's defaults cost the helper about a third of its memory: every thread
// that allocates gets an arena of its own (up to eight per core), and once a
// large block has been freed the threshold above which blocks are mapped on
// their own rises up to 32 MiB, so the encoders' multi-megabyte pictures
// (and those of the start-up self-test's two test encoders, long gone) are
// carved from arenas that keep the pages after free. Two arenas and a fixed
// threshold keep large blocks mapped on their own: returned at free, and
// the pages a library reserves but never touches never become resident.
void TuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace tavrin::platform
