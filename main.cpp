#include "helper/Process.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// glibc's defaults cost the helper about a third of its memory: every thread
// that allocates gets an arena of its own (up to eight per core), and once a
// large block has been freed the threshold above which blocks are mapped on
// their own rises up to 32 MiB, so the encoders' multi-megabyte pictures
// (and those of the start-up self-test's two test encoders, long gone) are
// carved from arenas that keep the pages after free. Two arenas and a fixed
// threshold keep large blocks mapped on their own: returned at free, and
// the pages a library reserves but never touches never become resident.
// Set before any thread starts.
void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  return tavrin::helper::RunHelperProcess(argc, argv);
}
