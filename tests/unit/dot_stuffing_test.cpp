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
      {"a\r.b", "a\r.b\r\n.\r\n"},  // a lone CR does not start a line
      {"a\r\r\n", "a\r\r\n.\r\n"},
      {"a\r", "a\r\r\n.\r\n"},
      {"\r\n.\r\n", "\r\n..\r\n.\r\n"},  // an end mark inside the message is not one
  };
  for (const auto& [message, sent] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(message)));
    EXPECT_EQ(dotStuff(message), sent);
  }
}

}  // namespace
}  // namespace mail
