#include "common/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(EscapeLogText, EscapesWhatCouldForgeOrHideAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain event names", "mouse", "mouse"},
      {"printable UTF-8", "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 'x' <y>", "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 'x' <y>"},
      {"empty", "", ""},
      {"forged line", "move\n2026/01/01 00:00:00.000000 Helper exiting with code 0",
       "move\\n2026/01/01 00:00:00.000000 Helper exiting with code 0"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"quotes and backslashes", R"(say "hi" C:\x)", R"(say \"hi\" C:\\x)"},
      {"an escape typed by the viewer stays distinguishable", "a\\nb", "a\\\\nb"},
      {"other controls", std::string("\x00\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f"},
      {"byte that starts nothing", "a\xff" "b", "a\\xffb"},
      {"sequence cut short", "a\xc3", "a\\xc3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"next line (C1)", "a\xc2\x85" "b", "a\\u0085b"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"right-to-left override", "\xe2\x80\xae" "exe.txt", "\\u202eexe.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.out) << c.name;
}

TEST(EscapeLogText, CutsLongTextWithAMarkOfWhatWasLeftOut) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"exactly the limit", std::string(256, 'a'), 256, std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), 256, std::string(256, 'a') + "...(+1 bytes)"},
      {"a 250 kB field", std::string(250'000, 'x'), 256, std::string(256, 'x') + "...(+249744 bytes)"},
      // Escapes count at their escaped size and are never split.
      {"escape at the edge", "abcd\n", 5, "abcd...(+1 bytes)"},
      {"escapes fill the limit", "\n\n\n\n", 5, "\\n\\n...(+2 bytes)"},
      {"character at the edge", "aaaa\xf0\x9f\x98\x80", 6, "aaaa...(+4 bytes)"},
      {"no room at all", "abc", 0, "...(+3 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLogText(c.in, c.limit), c.out) << c.name;
}

}  // namespace
}  // namespace tavrin
