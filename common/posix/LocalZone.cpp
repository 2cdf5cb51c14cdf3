// Local zone lookup through the C library (TZ database on POSIX systems).
#include <time.h>

#include <mutex>

#include "common/Time.h"

namespace tavrin {

ZoneInfo SystemLocalZoneAt(int64_t unixSeconds) {
  // localtime_r hands back tm_zone as a pointer into the C library's own
  // string table, filled under a lock the sanitizers cannot see. Reading it
  // under a lock of ours orders the first thread's fill before any other
  // thread's read, for the thread sanitizer as for the reader.
  static std::mutex zoneLock;
  std::lock_guard<std::mutex> lock(zoneLock);
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return ZoneInfo{0, "UTC"};
  return ZoneInfo{static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace tavrin
