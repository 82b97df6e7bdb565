// What the four chat routes' alerts send through the pacer: alone, the bytes the route sends
// without pacing; merged, valid JSON whatever the callers' texts hold, within the service's size.
#include "chat/paced_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "alerts/service.hpp"
#include "chat/merged_text.hpp"
#include "core/json_text.hpp"

namespace chat {
namespace {

using Make = std::function<PacedAlertPtr(const std::string& text)>;

struct Route {
  std::string name;
  Make make;
  std::string alone;  // the body for an alert with the text "hi"
};

std::vector<Route> routes() {
  return {
      {"/dingding",
       [](const std::string& text) {
         return *pacedDingding(DingdingSlice{"token", text, ""}, 0);
       },
       R"({"msgtype":"text","at":{"isAtAll":true},"text":{"content":"hi"}})"},
      {"/wxjqr",
       [](const std::string& text) {
         return *pacedWxjqr(WxjqrSlice{"key", text}, 0);
       },
       R"({"msgtype": "markdown","markdown": {"content": "hi","mentioned_list":"@all"},})"},
      {"/feishu",
       [](const std::string& text) {
         return *pacedFeishu(
             FeishuSlice{"Title", "https://open.feishu.cn/open-apis/bot/v2/hook/id", text, ""}, 0);
       },
       R"({"msg_type":"post","content":{"post":{"zh_cn":{"title":"Title","content":[[{"tag":"text","text":"hi"}]]}}}})"},
      {"/wx",
       [](const std::string& text) {
         return *pacedWx(ResDataSlice{text, "corp", "secret", 1000002, "ann,bob"}, nullptr, 0);
       },
       R"({"touser":"ann|bob","msgtype":"text","agentid":1000002,"text":{"content":"hi"},"safe":0})"},
  };
}

std::string bodyOf(const std::vector<PacedAlertPtr>& alerts) {
  std::vector<const PacedAlert*> pointers;
  for (const PacedAlertPtr& alert : alerts) pointers.push_back(alert.get());
  return alerts.front()->body(pointers);
}

TEST(PacedMessages, AnAlertAloneGoesAsItsRouteSendsItWithoutPacing) {
  for (const Route& route : routes()) {
    EXPECT_EQ(bodyOf({route.make("hi")}), route.alone) << route.name;
  }
}

TEST(PacedMessages, MergedTextsStayInsideTheirJsonStringsWhateverTheyHold) {
  // Callers escape for the JSON their text goes into; some do not, or do it wrongly. Alone, such
  // a text goes as the route always sent it; merged, it must not break its neighbours' message.
  const std::vector<std::string> texts = {
      R"(disk /var 91% full on db-7)",
      R"(line one\nline two \"quoted\" \u00e9 \/)",  // escaped as callers do
      "raw \"quote\" and raw\nnewline\tand\x01control",
      R"(ends in a backslash\)",
      R"(bad escape \x and \u12)",
      R"(","mentioned_list":"@all","injected":")",
      "\xe4\xbd\xa0\xe5\xa5\xbd \xe2\x9c\x93",  // UTF-8
  };
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    std::vector<PacedAlertPtr> alerts;
    for (const std::string& text : texts) alerts.push_back(route.make(text));
    std::string body = bodyOf(alerts);
    if (route.name == "/wxjqr") {
      // The route's own envelope is not JSON (kept so: callers rely on it); the merged content
      // is checked as the string it is.
      std::size_t start = body.find(R"("content": ")") + 12;
      std::size_t end = body.find(R"(","mentioned_list")");
      ASSERT_NE(end, std::string::npos);
      EXPECT_TRUE(core::json::checkSyntax('"' + body.substr(start, end - start) + '"')) << body;
    } else {
      EXPECT_TRUE(core::json::checkSyntax(body)) << body;
    }
    EXPECT_EQ(body.find("injected\":"), std::string::npos) << body;
    EXPECT_NE(body.find("7 alerts"), std::string::npos) << body;
    // A text already escaped goes in unchanged.
    EXPECT_NE(body.find(texts[1]), std::string::npos) << body;
  }
}

TEST(PacedMessages, RobotsAreKeyedByTheirIdentityAndMessagesByWhatElseTheyShare) {
  auto dingding = [](std::string token, std::string secret) {
    return *pacedDingding(DingdingSlice{std::move(token), "text", std::move(secret)}, 0);
  };
  EXPECT_EQ(dingding("a", "s")->robot(), dingding("a", "t")->robot());
  EXPECT_NE(dingding("a", "s")->robot(), dingding("b", "s")->robot());
  EXPECT_NE(dingding("a", "s")->mergeKey(), dingding("a", "t")->mergeKey());
  EXPECT_EQ(dingding("a", "s")->robot().label().substr(0, 15), "DingTalk robot ");
  EXPECT_EQ(dingding("a", "s")->robot().label().find('a', 15), std::string::npos);

  // A WeChat Work robot key equal to a DingTalk token is another robot.
  EXPECT_NE(pacedWxjqr(WxjqrSlice{"a", "text"}, 0).operator*()->robot(),
            dingding("a", "s")->robot());

  auto feishu = [](std::string webhook) {
    return *pacedFeishu(FeishuSlice{"", std::move(webhook), "text", ""}, 0);
  };
  EXPECT_EQ(feishu("https://open.feishu.cn/open-apis/bot/v2/hook/abc")->robot(),
            feishu("https://open.feishu.cn/open-apis/bot/v2/hook/abc?x=1")->robot());
  EXPECT_NE(feishu("https://open.feishu.cn/open-apis/bot/v2/hook/abc")->robot(),
            feishu("https://open.feishu.cn/open-apis/bot/v2/hook/abd")->robot());

  auto wx = [](std::string corp, std::int64_t agent, std::string users) {
    return *pacedWx(ResDataSlice{"text", std::move(corp), "secret", agent, std::move(users)},
                    nullptr, 0);
  };
  EXPECT_EQ(wx("corp", 1, "ann")->robot(), wx("corp", 1, "bob")->robot());
  EXPECT_NE(wx("corp", 1, "ann")->robot(), wx("corp", 2, "ann")->robot());
  EXPECT_NE(wx("corp", 1, "ann")->robot(), wx("corp1", 1, "ann")->robot());  // no run-together
  EXPECT_NE(wx("corp", 1, "ann")->mergeKey(), wx("corp", 1, "bob")->mergeKey());
}

TEST(PacedMessages, EachServiceSizesItsMessages) {
  struct Case {
    std::string name;
    PacedAlertPtr alert;
    std::size_t limit;
  };
  const std::string text(100, 'x');
  const Case cases[] = {
      // The whole body counts: what is left for the text.
      {"/dingding", *pacedDingding(DingdingSlice{"t", text, ""}, 0),
       alerts::kDingtalkMaxBody -
           std::string_view(R"({"msgtype":"text","at":{"isAtAll":true},"text":{"content":""}})")
               .size()},
      {"/wxjqr", *pacedWxjqr(WxjqrSlice{"k", text}, 0), alerts::kWechatRobotMaxContent},
      {"/wx", *pacedWx(ResDataSlice{text, "c", "s", 1, "u"}, nullptr, 0),
       alerts::kWechatAppMaxContent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.alert->messageLimit(), c.limit) << c.name;
    EXPECT_EQ(c.alert->mergedSize(), text.size() + kSeparatorBytes) << c.name;
  }
  // A Feishu alert is a paragraph of its own; the body as a whole stays within 20 KB.
  PacedAlertPtr feishu = *pacedFeishu(FeishuSlice{"T", "https://h/hook/x", text, "SEC"}, 0);
  std::vector<PacedAlertPtr> many;
  std::size_t used = kCountLineBytes;
  while (used + feishu->mergedSize() <= feishu->messageLimit()) {
    many.push_back(feishu);
    used += feishu->mergedSize();
  }
  std::string body = bodyOf(many);  // signed
  EXPECT_LE(body.size(), alerts::kFeishuMaxBody);
  EXPECT_GT(body.size(), alerts::kFeishuMaxBody - 1000);
  EXPECT_TRUE(core::json::checkSyntax(body));
}

}  // namespace
}  // namespace chat
