#include "helper/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::helper {
namespace {

constexpr std::string_view kProgram = "C:\\Program Files\\Tavrin\\tavrin-desktop.exe";

TEST(CommandLineTest, UsageTextListsOptionsAlphabetically) {
  EXPECT_EQ(UsageText(kProgram),
            "Usage of C:\\Program Files\\Tavrin\\tavrin-desktop.exe:\n"
            "  -session-id uint\n"
            "    \tWindows session ID\n"
            "  -token string\n"
            "    \tAuthorization token from service\n"
            "  -version\n"
            "    \tShow version and exit\n");
}

constexpr int kGoesOn = -1;
constexpr int kHelp = 0;
constexpr int kMalformed = 2;

struct Case {
  const char* label;
  std::vector<std::string> args;
  int exit;                 // kGoesOn, kHelp or kMalformed
  Options want{};           // checked when the program goes on
  std::string errorLine{};  // checked when malformed; the usage text follows it
};

Options opts(uint64_t sessionID, std::string token = "", bool version = false) {
  return Options{sessionID, std::move(token), version};
}

const std::vector<Case> kCases = {
    // Accepted forms.
    {"no arguments", {}, kGoesOn, opts(0)},
    {"double dash with =", {"--session-id=5", "--token=abc"}, kGoesOn, opts(5, "abc")},
    {"single dash, next argument", {"-session-id", "7", "-token", "abc"}, kGoesOn, opts(7, "abc")},
    {"token value may contain =", {"--token=a=b"}, kGoesOn, opts(0, "a=b")},
    {"empty token after =", {"--token=", "--session-id=1"}, kGoesOn, opts(1, "")},
    {"next argument starting with dash is a value", {"--token", "--version"}, kGoesOn, opts(0, "--version")},
    {"next argument -- is a value", {"--token", "--", "--session-id=9"}, kGoesOn, opts(9, "--")},
    {"repeated options keep the last",
     {"--session-id=1", "--token=a", "-session-id", "2", "-token=b"},
     kGoesOn,
     opts(2, "b")},

    // Help goes to stderr with code 0, whatever follows.
    {"-h", {"-h"}, kHelp},
    {"--help", {"--help"}, kHelp},
    {"-help=x", {"-help=x"}, kHelp},
    {"--h after a valid option", {"--session-id=3", "--h", "--bogus"}, kHelp},

    // Malformed options.
    {"unknown", {"--bogus"}, kMalformed, {}, "flag provided but not defined: -bogus"},
    {"unknown with value", {"-bogus=1"}, kMalformed, {}, "flag provided but not defined: -bogus"},
    {"unknown before help", {"--bogus", "-h"}, kMalformed, {}, "flag provided but not defined: -bogus"},
    {"three dashes", {"---x"}, kMalformed, {}, "bad flag syntax: ---x"},
    {"name starts with =", {"-=x"}, kMalformed, {}, "bad flag syntax: -=x"},
    {"double dash then =", {"--="}, kMalformed, {}, "bad flag syntax: --="},
    {"token without value", {"--token"}, kMalformed, {}, "flag needs an argument: -token"},
    {"session-id without value", {"--token=t", "-session-id"}, kMalformed, {}, "flag needs an argument: -session-id"},
    {"-- taken as a value does not end the options",
     {"--token", "--", "--bogus"},
     kMalformed,
     {},
     "flag provided but not defined: -bogus"},
    {"error after version still fails",
     {"--version", "--bogus"},
     kMalformed,
     {},
     "flag provided but not defined: -bogus"},

    // The boolean.
    {"bare version", {"--version"}, kGoesOn, opts(0, "", true)},
    {"version=false", {"-version=false"}, kGoesOn, opts(0, "", false)},
    {"version=T", {"--version=T"}, kGoesOn, opts(0, "", true)},
    {"version=1", {"--version=1"}, kGoesOn, opts(0, "", true)},
    {"version=False", {"--version=False"}, kGoesOn, opts(0, "", false)},
    {"version then version=0", {"--version", "--version=0"}, kGoesOn, opts(0, "", false)},
    {"boolean never takes the next argument", {"--version", "false", "--bogus"}, kGoesOn, opts(0, "", true)},
    {"version=maybe", {"--version=maybe"}, kMalformed, {}, "invalid boolean value \"maybe\" for -version: parse error"},
    {"version=yes", {"--version=yes"}, kMalformed, {}, "invalid boolean value \"yes\" for -version: parse error"},
    {"version= empty", {"--version="}, kMalformed, {}, "invalid boolean value \"\" for -version: parse error"},
    {"version value is quoted with escapes",
     {"--version=a\"b\t"},
     kMalformed,
     {},
     "invalid boolean value \"a\\\"b\\t\" for -version: parse error"},

    // Session ID bases and separators.
    {"hex", {"--session-id=0x1F"}, kGoesOn, opts(31)},
    {"hex upper prefix", {"--session-id=0X1f"}, kGoesOn, opts(31)},
    {"octal 0o", {"--session-id=0o17"}, kGoesOn, opts(15)},
    {"octal 0O", {"--session-id=0O17"}, kGoesOn, opts(15)},
    {"octal leading zero", {"--session-id=017"}, kGoesOn, opts(15)},
    {"binary", {"--session-id=0b101"}, kGoesOn, opts(5)},
    {"binary upper prefix", {"--session-id=0B101"}, kGoesOn, opts(5)},
    {"zero", {"--session-id=0"}, kGoesOn, opts(0)},
    {"underscore between digits", {"--session-id=1_000"}, kGoesOn, opts(1000)},
    {"underscore after prefix", {"--session-id=0x_1f"}, kGoesOn, opts(31)},
    {"underscore after leading zero", {"--session-id=0_7"}, kGoesOn, opts(7)},
    {"above 32 bits", {"--session-id=4294967299"}, kGoesOn, opts(4294967299ULL)},
    {"maximum decimal", {"--session-id=18446744073709551615"}, kGoesOn, opts(UINT64_MAX)},
    {"maximum hex", {"--session-id=0xFFFF_FFFF_FFFF_FFFF"}, kGoesOn, opts(UINT64_MAX)},
    {"leading underscore",
     {"--session-id=_1"},
     kMalformed,
     {},
     "invalid value \"_1\" for flag -session-id: parse error"},
    {"double underscore",
     {"--session-id=1__0"},
     kMalformed,
     {},
     "invalid value \"1__0\" for flag -session-id: parse error"},
    {"trailing underscore",
     {"--session-id=1_"},
     kMalformed,
     {},
     "invalid value \"1_\" for flag -session-id: parse error"},
    {"zero then underscore",
     {"--session-id=0_"},
     kMalformed,
     {},
     "invalid value \"0_\" for flag -session-id: parse error"},
    {"plus sign", {"--session-id=+5"}, kMalformed, {}, "invalid value \"+5\" for flag -session-id: parse error"},
    {"negative as next argument",
     {"--session-id", "-5"},
     kMalformed,
     {},
     "invalid value \"-5\" for flag -session-id: parse error"},
    {"option as next argument",
     {"--session-id", "--token=x"},
     kMalformed,
     {},
     "invalid value \"--token=x\" for flag -session-id: parse error"},
    {"empty", {"--session-id="}, kMalformed, {}, "invalid value \"\" for flag -session-id: parse error"},
    {"bare hex prefix", {"--session-id=0x"}, kMalformed, {}, "invalid value \"0x\" for flag -session-id: parse error"},
    {"8 in octal", {"--session-id=08"}, kMalformed, {}, "invalid value \"08\" for flag -session-id: parse error"},
    {"2 in binary", {"--session-id=0b12"}, kMalformed, {}, "invalid value \"0b12\" for flag -session-id: parse error"},
    {"hex digit in decimal",
     {"--session-id=12a"},
     kMalformed,
     {},
     "invalid value \"12a\" for flag -session-id: parse error"},
    {"second = stays in the value",
     {"--session-id=1=2"},
     kMalformed,
     {},
     "invalid value \"1=2\" for flag -session-id: parse error"},
    {"2^64",
     {"--session-id=18446744073709551616"},
     kMalformed,
     {},
     "invalid value \"18446744073709551616\" for flag -session-id: value out of range"},
    {"2^64 in hex",
     {"--session-id=0x10000000000000000"},
     kMalformed,
     {},
     "invalid value \"0x10000000000000000\" for flag -session-id: value out of range"},
    {"range is reported before bad underscores",
     {"--session-id=99999999999999999999_"},
     kMalformed,
     {},
     "invalid value \"99999999999999999999_\" for flag -session-id: value out of range"},

    // Where parsing stops.
    {"-- ends the options", {"--session-id=4", "--", "--bogus"}, kGoesOn, opts(4)},
    {"-- hides later options", {"--token=a", "--", "--token=b"}, kGoesOn, opts(0, "a")},
    {"non-option stops", {"--token=a", "run", "--bogus"}, kGoesOn, opts(0, "a")},
    {"lone dash stops", {"-", "--bogus"}, kGoesOn, opts(0)},
    {"empty argument stops", {"", "--bogus"}, kGoesOn, opts(0)},
};

TEST(CommandLineTest, ParsesTable) {
  const std::string usage = UsageText(kProgram);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const ParseOutcome got = ParseCommandLine(kProgram, c.args);
    EXPECT_EQ(got.stdoutText, "");
    if (c.exit == kGoesOn) {
      ASSERT_TRUE(got.options.has_value()) << got.stderrText;
      EXPECT_EQ(got.options->sessionID, c.want.sessionID);
      EXPECT_EQ(got.options->token, c.want.token);
      EXPECT_EQ(got.options->version, c.want.version);
      EXPECT_EQ(got.stderrText, "");
      continue;
    }
    EXPECT_FALSE(got.options.has_value());
    EXPECT_EQ(got.exitCode, c.exit);
    EXPECT_EQ(got.stderrText, c.exit == kHelp ? usage : c.errorLine + "\n" + usage);
  }
}

}  // namespace
}  // namespace tavrin::helper
