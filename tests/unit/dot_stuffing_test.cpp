#include "mail/dot_stuffing.hpp"

#include <gtest/gtest.h>

namespace mail {
namespace {

TEST(DotStuff, StuffsDotsFixesLineEndsAndMarksTheEnd) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\n", "a\r\n.\r\n"},
      {"a\nb\n\n", "a\r\nb\r\n\r\n.\r\n"},
      {".first\r\n.second\n..third", "..first\r\n..second\r\n...third\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"a.b\r\n", "a.b\r\n.\r\n"},
      {"a\rb", "a\rb\r\n.\r\n"},
      {"a\r\r\n", "a\r\r\n.\r\n"},
      {"a\r", "a\r\r\n.\r\n"},
      {"\r\n.\r\n", "\r\n..\r\n.\r\n"},  // an end mark inside the message is not one
  };
  for (const auto& [message, sent] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(message)));
    EXPECT_EQ(dotStuff(message), sent);
  }
}

// A server that takes a bare CR for a line end must not find an end mark inside the message
// either; every byte but the added dots goes out as it came.
TEST(DotStuff, StuffsADotAfterALoneCarriageReturn) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\r.b", "a\r..b\r\n.\r\n"},
      {"a\r.\r\nMAIL FROM:<x@y>", "a\r..\r\nMAIL FROM:<x@y>\r\n.\r\n"},
      {"a\r.\rb", "a\r..\rb\r\n.\r\n"},
      {"\r.", "\r..\r\n.\r\n"},
      {"a\r\r.", "a\r\r..\r\n.\r\n"},
      {"a\r..b", "a\r...b\r\n.\r\n"},
      {"a\rb.c", "a\rb.c\r\n.\r\n"},
  };
  for (const auto& [message, sent] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(message)));
    EXPECT_EQ(dotStuff(message), sent);
  }
}

}  // namespace
}  // namespace mail
