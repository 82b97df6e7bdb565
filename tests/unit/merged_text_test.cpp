/*
 * Checks that alert texts can be placed inside a JSON string without escaping twice what a caller
 * has already escaped, and that several texts join into one such string under a count line.
 */
#include "chat/merged_text.hpp"

#include <gtest/gtest.h>

#include "core/json_text.hpp"

namespace chat {
namespace {

TEST(MergedText, TextsStayAsCallersEscapedThemAndOnlyWhatWouldBreakTheStringIsEscaped) {
  struct Case {
    std::string text;
    bool asIs;
    std::string content;
  };
  // Valid escapes are kept even in a text that needs repair: only a stray backslash, as in \x, is
  // doubled, and bare quotes and control bytes are escaped.
  const Case cases[] = {
      {"plain", true, "plain"},
      {R"(a\nb \"c\" \\ \/ \b\f\r\t \u00E9)", true, R"(a\nb \"c\" \\ \/ \b\f\r\t \u00E9)"},
      {"", true, ""},
      {"say \"hi\"", false, R"(say \"hi\")"},
      {"two\nlines\r\n\ttab", false, R"(two\nlines\r\n\ttab)"},
      {std::string("nul\0x\x1f", 6), false, R"(nul\u0000x\u001f)"},
      {R"(stray \x and \u12 and \)", false, R"(stray \\x and \\u12 and \\)"},
      {R"(kept \n beside a "quote")", false, R"(kept \n beside a \"quote\")"},
      {"\xe6\x97\xa5\x7f", true, "\xe6\x97\xa5\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isJsonStringContent(c.text), c.asIs) << c.text;
    std::string content = asJsonStringContent(c.text);
    EXPECT_EQ(content, c.content);
    EXPECT_TRUE(isJsonStringContent(content)) << content;
    EXPECT_TRUE(core::json::checkSyntax('"' + content + '"')) << content;
  }
}

TEST(MergedText, ACountLineThenTheTextsApartByBlankLines) {
  std::vector<std::string_view> texts = {"one", R"(two\nlines)", "three"};
  // These are raw strings, so each \n is a backslash and a letter, not a newline byte.
  EXPECT_EQ(mergedText(texts), R"(3 alerts\n\none\n\ntwo\nlines\n\nthree)");
  EXPECT_LE(std::string_view("99999 alerts").size(), kCountLineBytes);
}

}  // namespace
}  // namespace chat
