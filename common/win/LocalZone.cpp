// Local zone lookup through the Windows time-zone rules in force for the
// instant's year (daylight saving included).
#include <windows.h>

#include <string>

#include "common/Time.h"

namespace tavrin {

namespace {

// Windows names a zone in words ("W. Europe Standard Time"); the log and
// the JSON times want the abbreviation Windows does not have, so the
// capitals of the name stand in for it ("WEST"), as other runtimes do.
std::string abbreviate(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p >= L'A' && *p <= L'Z') out.push_back(static_cast<char>(*p));
  }
  return out;
}

}  // namespace

ZoneInfo SystemLocalZoneAt(int64_t unixSeconds) {
  // FILETIME counts 100 ns since 1601-01-01.
  const int64_t ticks = (unixSeconds + 11644473600LL) * 10000000LL;
  if (ticks < 0) return ZoneInfo{0, "UTC"};
  FILETIME utc{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utcParts{}, localParts{};
  // The rules of the instant's year (daylight-saving dates move between
  // years), else the current ones.
  TIME_ZONE_INFORMATION zone{};
  DWORD kind = ::GetTimeZoneInformation(&zone);
  if (!::FileTimeToSystemTime(&utc, &utcParts)) return ZoneInfo{0, "UTC"};
  TIME_ZONE_INFORMATION ofYear{};
  if (::GetTimeZoneInformationForYear(utcParts.wYear, nullptr, &ofYear)) zone = ofYear;
  if (!::SystemTimeToTzSpecificLocalTime(&zone, &utcParts, &localParts)) return ZoneInfo{0, "UTC"};
  FILETIME local{};
  if (!::SystemTimeToFileTime(&localParts, &local)) return ZoneInfo{0, "UTC"};
  const int64_t localTicks = (static_cast<int64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  const auto offset = static_cast<int32_t>((localTicks - ticks) / 10000000LL);
  if (kind == TIME_ZONE_ID_INVALID) return ZoneInfo{offset, ""};
  const int32_t daylightOffset = -static_cast<int32_t>((zone.Bias + zone.DaylightBias) * 60);
  const bool daylight = zone.DaylightDate.wMonth != 0 && offset == daylightOffset && zone.DaylightBias != 0;
  std::string name = abbreviate(daylight ? zone.DaylightName : zone.StandardName);
  if (offset == 0 && name.empty()) name = "UTC";
  return ZoneInfo{offset, name};
}

}  // namespace tavrin
