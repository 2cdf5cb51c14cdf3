// Local zone lookup through the C library (TZ database on POSIX systems).
#include <time.h>

#include "common/Time.h"

namespace tavrin {

ZoneInfo SystemLocalZoneAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return ZoneInfo{0, "UTC"};
  return ZoneInfo{static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace tavrin
