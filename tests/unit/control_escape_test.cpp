/*
 * Checks core::escapeControls against a table of exact results, so each entry pins one rule.
 */
#include "core/control_escape.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

TEST(EscapeControls, ControlBytesAndDelBecomeEscapesEverythingElseStays) {
  // The sv suffix keeps the length of the entry that begins with \0; as a plain literal it would
  // become an empty string_view.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"smtp.example.com", "smtp.example.com"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\0\x01\x1b\x1f\x7f"sv, "\\x00\\x01\\x1B\\x1F\\x7F"},
      {" ~\\x41\"", " ~\\x41\""},  // printable ASCII, backslash included
      {"\xe7\x9b\x91\xc2\x85\xff", "\xe7\x9b\x91\xc2\x85\xff"},  // bytes above 0x7F
      {"x\n2024/01/01 00:00:00 forged", "x\\n2024/01/01 00:00:00 forged"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(core::escapeControls(text), shown) << testing::PrintToString(std::string(text));
  }
}

}  // namespace
