#include <gtest/gtest.h>

#include <string>

#include "alerts/json_string.hpp"
#include "alerts/text_safety.hpp"
#include "alerts_support.hpp"

namespace {

using alerts::Flavour;

TEST(InlineText, PayloadTextCannotAddMarkup) {
  const struct {
    std::string value;
    std::string markdown;
  } cases[] = {
      {"plain 用量 85%", "plain 用量 85%"},
      {"<at id=all></at>", "＜at id=all＞＜/at＞"},
      {"<@all> <font color=\"info\">ok</font>", "＜@all＞ ＜font color=\"info\"＞ok＜/font＞"},
      {"[click](http://evil) ![x](http://evil/pixel)",
       "［click］(http://evil) !［x］(http://evil/pixel)"},
      {"`code`", "｀code｀"},
      {"line\nbreak\r\ttab\x01", "line break  tab "},
      {"node_cpu_seconds_total *5*", "node_cpu_seconds_total *5*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alerts::inlineText(c.value, Flavour::wechat), c.markdown) << c.value;
  }
  EXPECT_EQ(alerts::inlineText("<a>\nb", Flavour::plain), "<a> b");
}

TEST(BlockText, KeepsLinesButNoLineStartsABlock) {
  std::string value = "first\n# heading\n\n    indented code\n> quote\n- item\n---\n===\nlast";
  EXPECT_EQ(alerts::blockText(value, Flavour::feishu),
            "first\n＃ heading\nindented code\n＞ quote\n－ item\n－--\n＝==\nlast");
  EXPECT_EQ(alerts::blockText("a\nb", Flavour::dingtalk), "a\n\nb");  // its markdown needs both
  EXPECT_EQ(alerts::blockText("  a\n# b", Flavour::plain), "  a\n# b");
}

TEST(SafeLink, OnlyWebLinksThatStayInTheirParentheses) {
  const struct {
    std::string url;
    std::string link;
  } cases[] = {
      {"http://prometheus:9090/graph?g0.expr=up&g0.tab=1",
       "http://prometheus:9090/graph?g0.expr=up&g0.tab=1"},
      {"HTTPS://grafana/d/x?a=(1)", "HTTPS://grafana/d/x?a=%281%29"},
      {"http://[::1]:9093/#/alerts?x=[1]", "http://[::1]:9093/#/alerts?x=%5B1%5D"},
      {"http://host/a b\"<>`{}|^\\'", "http://host/a%20b%22%3C%3E%60%7B%7D%7C%5E%5C%27"},
      {"http://host/用量", "http://host/%E7%94%A8%E9%87%8F"},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"http://", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::safeLink(c.url), c.link) << c.url;
}

TEST(Shortened, NeverSplitsAUtf8Sequence) {
  std::string text = "ab用量";  // 2 + 3 + 3 bytes
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    std::string cut = alerts::shortened(text, max);
    EXPECT_LE(cut.size(), max);
    std::string json = alerts::jsonString(cut);
    EXPECT_EQ(json.find("\xEF\xBF\xBD"), std::string::npos) << max;  // nothing was split
  }
  EXPECT_EQ(alerts::shortened(text, 7), "ab\xE2\x80\xA6");
  EXPECT_EQ(alerts::shortened(text, 8), text);
}

TEST(JsonString, AnyBytesGiveAValidJsonString) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\"\\\xE7\x94\xA8\xF0\x9F\x94\xA5";
  std::string json = alerts::jsonString(bytes);
  nlohmann::json value = alerts_test::parsed(json);
  ASSERT_TRUE(value.is_string());
  std::string decoded = value;
  EXPECT_EQ(decoded.substr(0, 128), bytes.substr(0, 128));  // ASCII as it was
  EXPECT_NE(decoded.find("\"\\用🔥"), std::string::npos);
  EXPECT_EQ(alerts::jsonEscapedSize(bytes), json.size() - 2);
}

}  // namespace
