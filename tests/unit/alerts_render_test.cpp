/*
 * Renders webhook payloads from fixtures, or written inline, into the message body each chat
 * service takes, then checks the parsed JSON against exact text. Most tests go through the local
 * render helper, which uses the built-in layout, and read the result back with parsed or
 * checkedText, so JSON escaping is undone before text is compared. The tests cover layout, links,
 * mentions and hostile values. The last one splits an alert storm over several merged messages and
 * proves that no text is lost or repeated.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "alerts/alert_message.hpp"
#include "alerts_support.hpp"
#include "chat/robot_signatures.hpp"
#include "core/percent_encoding.hpp"

namespace {

using alerts::Service;
using alerts::Target;
using alerts::TextKind;
using alerts_test::checkedText;
using alerts_test::fixture;
using alerts_test::kAllTargets;
using alerts_test::parsed;

// Passed with an empty template name, so these tests see the built-in layout and not a template's
// output.
const alerts::TemplateSet kNoTemplates;

// A refused payload marks the test as failed but does not stop it: the caller gets an empty
// string, which parsed then reports as a second failure. The error text is read only when the
// expectation fails, because gtest evaluates the streamed part on failure alone.
std::string render(const std::string& body, const Target& target, std::string_view at = "") {
  core::Expected<alerts::RenderedWebhook> webhook =
      alerts::renderWebhook(body, target, at, "", alerts_test::shanghai(), kNoTemplates);
  EXPECT_TRUE(webhook) << webhook.error().text;
  return webhook ? webhook->message : std::string();
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(AlertMessage, EveryFixtureToEveryServiceIsValidJsonWithinTheLimit) {
  for (const char* name :
       {"alertmanager_firing.json", "alertmanager_mixed.json", "alertmanager_resolved.json",
        "alertmanager_truncated.json", "grafana_current.json", "grafana_9.json"}) {
    for (const Target& target : kAllTargets) {
      // Mentions are included so that the size check in checkedText also counts the text and
      // fields they add.
      std::string text = checkedText(target, render(fixture(name), target, "13800000000,all"));
      EXPECT_FALSE(text.empty()) << name << " to " << alerts_test::nameOf(target);
    }
  }
}

TEST(AlertMessage, DingtalkMarkdownShowsEachAlert) {
  Target target = alerts_test::to(Service::dingtalk);
  nlohmann::json body = parsed(render(fixture("alertmanager_mixed.json"), target));
  EXPECT_EQ(body["msgtype"], "markdown");
  EXPECT_EQ(body["markdown"]["title"], "[FIRING:2] HighCPU");
  std::string text = body["markdown"]["text"];
  // The expected text stops right after "filter=", as the rest is percent-encoded; the silence
  // link test decodes and compares that part.
  EXPECT_TRUE(
      text.starts_with("### [FIRING:2] HighCPU\n\n**[FIRING] HighCPU**\n\n"
                       "**Severity:** critical\n\n**Summary:** CPU above 90% on db-1\n\n"
                       "**Instance:** db-1:9100\n\n**Job:** node\n\n**Labels:** team=dba\n\n"
                       "**Started:** 2026-12-16 18:15:14 +08:00\n\n"
                       "[Source](http://prometheus.example:9090/graph?g0.expr=up) | "
                       "[Silence](http://127.0.0.1:19093/#/silences/new?filter="))
      << text;
  // The description's two lines, the resolved alert's end, the neutralised markup.
  EXPECT_TRUE(has(text,
                  "**Description:** CPU usage is 97.3% for 5 minutes.\n\nCheck ｀top｀ on "
                  "the host."));
  // A group that is still firing can hold resolved alerts, so the status is shown on each alert as
  // well as in the title.
  EXPECT_TRUE(has(text, "**[RESOLVED] HighCPU**"));
  EXPECT_TRUE(has(text, "**Ended:** 2026-12-16 18:15:21 +08:00"));
  // Brackets and angle brackets from the payload become full-width characters, which read the same
  // but form no link or tag. Quotes and asterisks stay as they were.
  EXPECT_TRUE(has(text, "\"quoted\" *bold* ［link］(http://x) ＜font color=red＞x＜/font＞"));
  // The count line is only for alerts left out, and here every alert fits.
  EXPECT_FALSE(has(text, "more alert"));
  EXPECT_EQ(body["at"]["isAtAll"], false);
}

TEST(AlertMessage, AlertmanagerSilenceLinkMatchesTheAlertsLabels) {
  nlohmann::json body =
      parsed(render(fixture("alertmanager_firing.json"), alerts_test::to(Service::wechatRobot)));
  std::string text = body["markdown"]["content"];
  std::string start = "[Silence](http://127.0.0.1:19093/#/silences/new?filter=";
  std::size_t at = text.find(start);
  // Must stop the test here: with npos the offsets below would be meaningless.
  ASSERT_NE(at, std::string::npos) << text;
  // The filter runs from the end of the prefix to the first closing parenthesis. The prefix has
  // none itself, so searching from its start is enough, and the length is that position minus the
  // start of the link and the prefix's size.
  std::string filter = text.substr(at + start.size(), text.find(')', at) - at - start.size());
  // After decoding, the matchers stand in order of label name and each value is quoted, so the
  // comparison can be exact.
  EXPECT_EQ(
      core::percentDecode(filter),
      R"({alertname="HighCPU", instance="db-1:9100", job="node", severity="critical", team="dba"})");
}

TEST(AlertMessage, GrafanaLinksValuesAndImage) {
  std::string payload = fixture("grafana_current.json");
  std::string ding =
      parsed(render(payload, alerts_test::to(Service::dingtalk)))["markdown"]["text"];
  EXPECT_TRUE(ding.starts_with("### [FIRING:1] High memory usage\n\n")) << ding;
  EXPECT_TRUE(has(ding, "**Value:** B=44.23943737541908, C=1"));
  // Grafana takes the matchers as one query value, so "=" is sent as %3D and "," as %2C:
  // alertname=T2,team=blue,zone=us-1.
  EXPECT_TRUE(has(ding,
                  "[Silence](https://play.grafana.org/alerting/silence/new?alertmanager="
                  "grafana&matchers=alertname%3DT2%2Cteam%3Dblue%2Czone%3Dus-1)"));
  EXPECT_TRUE(has(ding,
                  "[Dashboard](https://play.grafana.org/d/000000012/memory?orgId=1) | "
                  "[Panel](https://play.grafana.org/d/000000012/memory?orgId=1&viewPanel=2)"));
  EXPECT_TRUE(
      has(ding, "![image](https://play.grafana.org/public/img/attachments/memory-panel.png)"));
  // The others show no image from a URL: a link to it.
  std::string feishu =
      parsed(render(payload, alerts_test::to(Service::feishu)))["card"]["elements"][0]["content"];
  EXPECT_TRUE(
      has(feishu, "[Image](https://play.grafana.org/public/img/attachments/memory-panel.png)"));
  // The plain link "[Image](" would also be found inside "![Image](", so the absence of image
  // markup needs its own check.
  EXPECT_FALSE(has(feishu, "!["));
  // Grafana's externalURL is no Alertmanager: no silence link is made up from it.
  std::string nine = parsed(render(fixture("grafana_9.json"),
                                   alerts_test::to(Service::wechatRobot)))["markdown"]["content"];
  EXPECT_TRUE(has(nine, "**Value:** ［ metric='' labels={} value=14151.331895396988 ］"));
  EXPECT_FALSE(has(nine, "#/silences/new"));
}

TEST(AlertMessage, FeishuCardIsRedWhileFiringGreenOnceResolvedAndTakesASignature) {
  Target target = alerts_test::to(Service::feishu);
  nlohmann::json firing = parsed(render(fixture("alertmanager_firing.json"), target));
  EXPECT_EQ(firing["msg_type"], "interactive");
  EXPECT_EQ(firing["card"]["header"]["template"], "red");
  EXPECT_EQ(firing["card"]["header"]["title"]["content"], "[FIRING:3] HighCPU");
  // Kept as text and not only parsed, because the signing below works on the finished body.
  std::string resolvedBody = render(fixture("alertmanager_resolved.json"), target);
  EXPECT_EQ(parsed(resolvedBody)["card"]["header"]["template"], "green");
  EXPECT_EQ(parsed(resolvedBody)["card"]["header"]["title"]["content"], "[RESOLVED:3] HighCPU");

  // The signature is added after rendering, so it makes a body longer that was already fitted to
  // the limit.
  std::string signedBody =
      chat::feishuSignedBody(resolvedBody, "secret", std::chrono::system_clock::now());
  nlohmann::json withSign = parsed(signedBody);
  EXPECT_TRUE(withSign.contains("sign"));
  // Signing may add fields beside the card but must leave the card itself as it was.
  EXPECT_EQ(withSign["card"], parsed(resolvedBody)["card"]);
  // Rendering has to leave space for this growth; checkedText tests the same rule with
  // kFeishuSignatureRoom.
  EXPECT_LE(signedBody.size(), alerts::kFeishuMaxBody);
}

TEST(AlertMessage, WechatApplicationMarkdownOrText) {
  // The quote in the second user checks JSON escaping, and the comma checks the separator: "a,b"
  // in the target becomes "a|b" in touser.
  Target markdown{Service::wechatApp, TextKind::markdown, "zhangsan,li\"si", 1000002};
  nlohmann::json md = parsed(render(fixture("alertmanager_firing.json"), markdown));
  EXPECT_EQ(md["touser"], "zhangsan|li\"si");
  EXPECT_EQ(md["agentid"], 1000002);
  EXPECT_EQ(md["msgtype"], "markdown");
  EXPECT_TRUE(has(md["markdown"]["content"], "<font color=\"warning\">**[FIRING]**</font>"));

  // Same service with the other text kind: the message type, the place of the text and the markup
  // all change with it.
  Target text{Service::wechatApp, TextKind::text, "zhangsan", 7};
  nlohmann::json plain = parsed(render(fixture("alertmanager_mixed.json"), text));
  EXPECT_EQ(plain["msgtype"], "text");
  EXPECT_EQ(plain["safe"], 0);
  std::string content = plain["text"]["content"];
  EXPECT_TRUE(content.starts_with("[FIRING:2] HighCPU\n\n[FIRING] HighCPU\nSeverity: critical\n"))
      << content;
  // Without markup a link cannot hide its address, so label and URL are written out on a line of
  // their own.
  EXPECT_TRUE(has(content, "\nSource: http://prometheus.example:9090/graph?g0.expr=up\n"));
  EXPECT_FALSE(has(content, "**"));
  // Plain text shows payload text as it is.
  EXPECT_TRUE(has(content, "[link](http://x) <font color=red>x</font>"));
}

TEST(AlertMessage, MentionsAsEachServiceNeedsThem) {
  std::string payload = fixture("alertmanager_firing.json");
  nlohmann::json ding =
      parsed(render(payload, alerts_test::to(Service::dingtalk), "13800000000, manager1"));
  // One list is sorted into two fields: the entry made of digits goes to atMobiles, the other to
  // atUserIds. The space after the comma is dropped and does not become part of the ID.
  EXPECT_EQ(ding["at"]["atMobiles"], nlohmann::json::array({"13800000000"}));
  EXPECT_EQ(ding["at"]["atUserIds"], nlohmann::json::array({"manager1"}));
  // DingTalk gets each mention twice, in the "at" object and as @ text at the end of the message.
  EXPECT_TRUE(std::string(ding["markdown"]["text"]).ends_with("\n\n@13800000000 @manager1"));
  EXPECT_EQ(parsed(render(payload, alerts_test::to(Service::dingtalk), "all"))["at"]["isAtAll"],
            true);

  std::string robot = parsed(render(payload, alerts_test::to(Service::wechatRobot),
                                    "all,zhangsan"))["markdown"]["content"];
  EXPECT_TRUE(robot.ends_with("\n<@all> <@zhangsan>")) << robot;

  std::string feishu = parsed(render(payload, alerts_test::to(Service::feishu),
                                     "ou_abc"))["card"]["elements"][0]["content"];
  EXPECT_TRUE(feishu.ends_with("\n<at id=ou_abc></at>")) << feishu;

  // One value for each reason to refuse: markup, a space inside an entry, a quote, and 65
  // characters, where the digits themselves would be fine and only the length is wrong.
  for (std::string bad : {std::string("<at id=all>"), std::string("a b"), std::string("x\"y"),
                          std::string(65, '1')}) {
    core::Expected<alerts::RenderedWebhook> refused = alerts::renderWebhook(
        payload, alerts_test::to(Service::feishu), bad, "", alerts_test::shanghai(), kNoTemplates);
    // Stops before error() is read from a result that holds a message.
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text.find(bad), std::string::npos);  // no query value in a log
  }
}

TEST(AlertMessage, HostileValuesStayInTheirPlace) {
  std::string payload = R"json({"status":"firing","externalURL":"javascript:alert(1)","alerts":[{
      "status":"firing",
      "labels":{"alertname":"X\"},\"at\":{\"isAtAll\":true}}\n# big","severity":"<at id=all></at>"},
      "annotations":{"summary":"\u0000\u001f\\\"","description":"ok\n# heading\n<@all>\n```"},
      "generatorURL":"http://x/\") [evil](http://evil"}]})json";
  for (const Target& target : kAllTargets) {
    std::string body = render(payload, target, "");
    nlohmann::json value = parsed(body);
    std::string text = checkedText(target, body);
    // The alert name tries to close its string and add an "at" object of its own. If it got out of
    // the text, this flag would be true and the message would notify the whole group.
    if (target.service == Service::dingtalk) {
      EXPECT_EQ(value["at"]["isAtAll"], false);
    }
    // Plain text has no markup to neutralise and shows payload text unchanged, so the checks below
    // would fail there without any harm done.
    if (target.kind == TextKind::text) continue;
    EXPECT_FALSE(has(text, "<at id=all>")) << text;
    EXPECT_FALSE(has(text, "<@all>")) << text;
    // A line break followed by "# " would start a heading. Both the alert name and the description
    // try it.
    EXPECT_FALSE(has(text, "\n# ")) << text;
    EXPECT_FALSE(has(text, "[evil]")) << text;
    EXPECT_FALSE(has(text, "```")) << text;
    EXPECT_FALSE(has(text, "javascript:")) << text;
  }
}

TEST(AlertMessage, MergedMessagesCarryEveryTextOnceUnderACount) {
  core::Expected<alerts::Payload> first =
      alerts::decodePayload(fixture("alertmanager_firing.json"));
  core::Expected<alerts::Payload> second = alerts::decodePayload(fixture("grafana_current.json"));
  ASSERT_TRUE(first && second);
  for (const Target& target : kAllTargets) {
    std::vector<std::string> texts;
    // Each round adds the same texts again, so the list holds many equal entries; the search below
    // has to count them one by one.
    for (int round = 0; round < 40; ++round) {  // an alert storm: far more than one message holds
      // Pointers let the loop visit both payloads without copying them.
      for (const alerts::Payload* payload : {&*first, &*second}) {
        for (std::string& text : alerts::alertTexts(*payload, target, alerts_test::shanghai())) {
          texts.push_back(std::move(text));
        }
      }
    }
    std::vector<std::string> bodies =
        alerts::mergedMessages(target, alerts::Mentions{}, texts, true);
    // With a single body the split between messages would go untested.
    ASSERT_GT(bodies.size(), 1u) << alerts_test::nameOf(target);
    // Index of the first text not yet found. It carries over from one body to the next, so the
    // texts must appear in order across all messages.
    std::size_t next = 0;
    for (const std::string& body : bodies) {
      std::string text = checkedText(target, body);
      std::size_t start = next;
      std::size_t pos = 0;
      // Each search starts behind the previous match, so one occurrence cannot stand for two equal
      // texts. The bound is tested first, which keeps texts[next] valid once all are found.
      while (next < texts.size() && (pos = text.find(texts[next], pos)) != std::string::npos) {
        pos += texts[next].size();
        ++next;
      }
      std::size_t count = next - start;
      ASSERT_GT(count, 0u);
      // The heading must agree with what this body really holds: 1 gives "1 alert", 5 gives "5
      // alerts".
      std::string heading = std::to_string(count) + (count == 1 ? " alert" : " alerts");
      // Feishu shows the count in the card's header, outside the text that checkedText returns.
      if (target.service == Service::feishu) {
        EXPECT_EQ(parsed(body)["card"]["header"]["title"]["content"], heading);
      } else {
        EXPECT_TRUE(text.starts_with(target.kind == TextKind::text ? heading : "### " + heading))
            << text.substr(0, 40);
      }
    }
    // Anything less means a text was dropped, cut or out of order.
    EXPECT_EQ(next, texts.size()) << alerts_test::nameOf(target);
  }
}

}  // namespace
