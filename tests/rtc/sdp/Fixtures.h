// Reads the SDP fixtures kept next to these tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::rtc::sdp::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(RTC_SDP_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the first occurrence of from, failing the test when there is none,
// so that a fixture edit cannot silently stop a variant from testing anything.
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << "no " << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << "no " << from;
  while (pos != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos = text.find(from, pos + to.size());
  }
  return text;
}

}  // namespace tavrin::rtc::sdp::testing
