/*
 * Checks core::formatLogLine by cutting each line after the 19 characters of its timestamp, which
 * is matched by shape because it changes.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(LogLine, TimestampThenOperandsJoinedBySpaces) {
  const struct {
    std::initializer_list<std::string_view> operands;
    std::string rest;
  } cases[] = {
      {{"params error:", "unexpected end of JSON input"},
       " params error: unexpected end of JSON input\n"},
      {{"message send result:", "{\"errcode\":0}\n"}, " message send result: {\"errcode\":0}\n\n"},
      {{"lone"}, " lone\n"},
      {{"", ""}, "  \n"},
  };
  for (const auto& c : cases) {
    std::string line = core::formatLogLine(c.operands);
    ASSERT_TRUE(
        std::regex_match(line.substr(0, 19), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
        << line;
    // Two empty operands still give two spaces; a newline ending an operand stays and another
    // follows.
    EXPECT_EQ(line.substr(19), c.rest);
  }
}

}  // namespace
