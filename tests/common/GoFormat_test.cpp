#include "common/GoFormat.h"

#include <gtest/gtest.h>

#include "common/Log.h"
#include "common/Str.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(GoFormat, Durations) {
  const struct {
    Nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {500ms, "500ms"},
      {Nanoseconds(66'666'666), "66.666666ms"},
      {10s, "10s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {Nanoseconds(30'000'000'000), "30s"},
      {Nanoseconds(1'500'000'000), "1.5s"},
      {-2s, "-2s"},
      {Nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(GoFormat, Lists) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"screen", "input"}), "[screen input]");
}

// 2026-12-15 10:04:05 UTC
constexpr int64_t kT = 1797329045;

TEST(GoFormat, Times) {
  const struct {
    WallTime t;
    const char* text;
    const char* rfc3339;
  } cases[] = {
      {{kT, 0, 0, "UTC"}, "2026-12-15 10:04:05 +0000 UTC", "2026-12-15T10:04:05Z"},
      {{kT, 500'000'000, 3600, "CET"}, "2026-12-15 11:04:05.5 +0100 CET", "2026-12-15T11:04:05.5+01:00"},
      {{kT, 123'456'789, -5 * 3600 - 1800, ""}, "2026-12-15 04:34:05.123456789 -0530 -0530",
       "2026-12-15T04:34:05.123456789-05:30"},
      {{kT, 1000, 0, ""}, "2026-12-15 10:04:05.000001 +0000 +0000", "2026-12-15T10:04:05.000001Z"},
      {WallTime::Zero(), "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
  }
}

TEST(GoFormat, CivilRoundTrip) {
  for (int64_t s : {int64_t{0}, kT, int64_t{951782400} /* 2000-02-29 */, WallTime::kZeroUnix, int64_t{-1}}) {
    const CivilTime c = ToCivil(s, 0);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second, s);
  }
}

TEST(LogLine, LayoutWithMicroseconds) {
  const WallTime t{kT, 123'456'789, 3600, "CET"};
  EXPECT_EQ(logging::FormatLine(t, "hello", true), "2026/12/15 11:04:05.123456 hello\n");
  EXPECT_EQ(logging::FormatLine(t, "two\n", true), "2026/12/15 11:04:05.123456 two\n");
  EXPECT_EQ(logging::FormatLine(t, "early", false), "2026/12/15 11:04:05 early\n");
}

TEST(Quote, GoStyleEscapes) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");
}

}  // namespace
}  // namespace tavrin
