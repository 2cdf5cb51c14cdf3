// The logger's sink boundary: whatever a message holds, it reaches the file
// as exactly one line, since every helper on the machine appends to it.
#include "common/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileSink.h"

namespace tavrin {
namespace {

TEST(LogSink, EmbeddedLineBreaksNeverStartALine) {
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      // A forged exit line from a field someone forgot to escape.
      {"Input: type=mouse\n2026/01/01 00:00:00.000000 Helper exiting with code 0",
       "Input: type=mouse\\n2026/01/01 00:00:00.000000 Helper exiting with code 0"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"crlf\r\nbetween", "crlf\\r\\nbetween"},
      {"\n", ""},
      {"trailing breaks\n\n", "trailing breaks\\n"},  // the last one ends the line
      {"plain", "plain"},
      {"one ending break\n", "one ending break"},
      {"tab\tand C:\\ProgramData stay", "tab\tand C:\\ProgramData stay"},
  };
  testing::ScopedFileSink file;
  for (const Case& c : cases) logging::Println(c.message);
  const std::vector<std::string> lines = file.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << i;
}

}  // namespace
}  // namespace tavrin
