// Text forms shared with the service's logs: durations (10s, 1m30s, 500ms,
// 66.666666ms), lists ([a b]) and times (2026-12-15 10:04:05.5 +0100 CET).
#pragma once

#include <string>
#include <vector>

#include "common/Time.h"

namespace tavrin {

std::string FormatDuration(Nanoseconds d);
std::string FormatList(const std::vector<std::string>& items);
// "YYYY-MM-DD HH:MM:SS[.fraction] +hhmm ZONE" (fraction without trailing
// zeros; the numeric offset stands in for an unnamed zone).
std::string FormatTime(const WallTime& t);
// RFC 3339 with the fraction trimmed and Z for a zero offset.
std::string FormatRFC3339(const WallTime& t);

}  // namespace tavrin
