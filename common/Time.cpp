#include "common/Time.h"

namespace tavrin {

// Howard Hinnant's civil-from-days algorithms: exact for the whole int64 day
// range we meet, with no dependency on the C library's time_t limits.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime ToCivil(int64_t unixSeconds, int32_t offsetSeconds) {
  int64_t s = unixSeconds + offsetSeconds;
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t secOfDay = s - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  return CivilTime{y, m, d, static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                   static_cast<int>(secOfDay % 60)};
}

namespace {
std::function<ZoneInfo(int64_t)>& localZoneRules() {
  static std::function<ZoneInfo(int64_t)> rules;
  return rules;
}
}  // namespace

void SetLocalZoneRules(std::function<ZoneInfo(int64_t)> rules) { localZoneRules() = std::move(rules); }

ZoneInfo LocalZoneAt(int64_t unixSeconds) {
  const auto& rules = localZoneRules();
  return rules ? rules(unixSeconds) : SystemLocalZoneAt(unixSeconds);
}

WallTime ToLocal(int64_t unixSeconds, int32_t nanos) {
  ZoneInfo z = LocalZoneAt(unixSeconds);
  return WallTime{unixSeconds, nanos, z.offsetSeconds, std::move(z.name)};
}

WallTime LocalNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  return ToLocal(sec, static_cast<int32_t>(frac));
}

}  // namespace tavrin
