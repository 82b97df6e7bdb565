// Strings are scanned eight bytes at a time: a byte that ends the plain run (a quote, an escape,
// a control byte, a byte above 0x7f) must be found at every offset within and across words.
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core::json {
namespace {

TEST(JsonText, StringsEndTheirPlainRunAtTheFirstOtherByteWhereverItFalls) {
  const struct {
    std::string byte;     // placed after `offset` plain bytes, with plain bytes after it
    std::string decoded;  // what it decodes to; empty: the syntax check fails at it
  } cases[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},  // invalid UTF-8: replaced
      {"\x7F", "\x7F"},
      {std::string(1, '\0'), ""},
      {"\x1F", ""},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      std::string before(offset, 'a');
      std::string after(11, 'z');
      std::string json = "\"" + before + c.byte + after + "\"";
      Status syntax = checkSyntax(json);
      if (c.decoded.empty()) {
        ASSERT_FALSE(syntax) << offset;
        EXPECT_NE(syntax.error().text.find("at offset " + std::to_string(offset + 1)),
                  std::string::npos)
            << syntax.error().text;
        continue;
      }
      ASSERT_TRUE(syntax) << offset << ": " << syntax.error().text;
      std::string out;
      EXPECT_EQ(decodeString(json, 0, out), json.size());
      EXPECT_EQ(out, before + c.decoded + after) << offset;
      EXPECT_EQ(skipValue(json, 0), json.size());
    }
  }
}

}  // namespace
}  // namespace core::json
