// Wall-clock instants with the zone they are shown in, and the clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrin {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Nanoseconds = std::chrono::nanoseconds;

// An instant (seconds and nanoseconds since the Unix epoch, UTC) together
// with the zone offset and name it is displayed in.
struct WallTime {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;          // 0 .. 999'999'999
  int32_t offsetSeconds = 0;  // east of UTC
  std::string zoneName;       // "" for a zone known only by its offset

  bool IsZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  // Go's zero time (0001-01-01 00:00:00 UTC), what an absent time decodes to.
  static constexpr int64_t kZeroUnix = -62135596800;
  static WallTime Zero() { return WallTime{kZeroUnix, 0, 0, "UTC"}; }
  bool operator==(const WallTime&) const = default;
};

// The local zone's offset and name at an instant.
struct ZoneInfo {
  int32_t offsetSeconds = 0;
  std::string name;
};
ZoneInfo LocalZoneAt(int64_t unixSeconds);
// The system's zone rules (posix/ or win/ LocalZone.cpp).
ZoneInfo SystemLocalZoneAt(int64_t unixSeconds);
// Replaces the system's rules for LocalZoneAt, so that tests see one zone
// on every platform; an empty function restores them. Not for concurrent
// use with LocalZoneAt.
void SetLocalZoneRules(std::function<ZoneInfo(int64_t unixSeconds)> rules);

WallTime LocalNow();
WallTime ToLocal(int64_t unixSeconds, int32_t nanos);

// Calendar fields of an instant shifted by its offset.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivil(int64_t unixSeconds, int32_t offsetSeconds);
// Days since 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day);

}  // namespace tavrin
