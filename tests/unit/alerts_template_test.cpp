/*
 * Tests operator-written Mustache templates from loading to finished message. TemplateSet::compile
 * or loadTemplates turns sources into a set, or refuses them with an error naming file and line;
 * renderWith then applies one template by name to a payload. The tests check that neither payload
 * nor template text can break the JSON around it, that partials are bounded and that long output
 * is fitted like the built-in layout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "alerts/alert_message.hpp"
#include "alerts/template_files.hpp"
#include "alerts_support.hpp"

namespace {

using alerts::Service;
using alerts::Target;
using alerts::TemplateFile;
using alerts::TemplateSet;
using alerts_test::checkedText;
using alerts_test::fixture;
using alerts_test::kAllTargets;

// Each value attacks another layer: quotes and a backslash the JSON string, a tag and a heading
// the markdown, and {{x}} the template engine.
std::string hostilePayload() {
  return R"({"status":"firing","alerts":[{"status":"firing",
    "labels":{"alertname":"Quote\"Back\\slash","severity":"<at id=all></at>"},
    "annotations":{"summary":"line1\nline2\r\n# heading\n```","description":"}\"]}{{x}}"}}]})";
}

// Hands an error back instead of failing the test, so that refusals can be tested too. The message
// is moved out because the webhook ends with this function.
core::Expected<std::string> renderWith(const TemplateSet& set, const std::string& name,
                                       const std::string& payload, const Target& target) {
  core::Expected<alerts::RenderedWebhook> webhook =
      alerts::renderWebhook(payload, target, "", name, alerts_test::shanghai(), set);
  if (!webhook) return webhook.error();
  return std::move(webhook->message);
}

TEST(Templates, EachRendersValidJsonWhateverThePayloadHolds) {
  const struct {
    std::string what;
    std::string text;
  } cases[] = {
      {"missing values", "{{nothing}}{{labels.nothing}}{{#alerts}}{{summary}}{{/alerts}}"},
      {"escaped values",
       "{{#alerts}}{{alertname}} {{severity}} {{summary}} {{description}}\n"
       "{{/alerts}}"},
      {"raw values",
       "{{#alerts}}{{{alertname}}} {{&severity}} {{{summary}}} {{{description}}}"
       "{{/alerts}}"},
      {"lists and counts",
       "{{heading}} of {{alertCount}}\n{{#firingAlerts}}- {{alertname}} since "
       "{{start}}{{#labelList}} {{name}}={{value}}{{/labelList}}\n"
       "{{/firingAlerts}}{{^resolvedAlerts}}none resolved{{/resolvedAlerts}}"},
      {"markdown of its own",
       "# {{heading}}\n> **{{#alerts}}[{{alertname}}]({{{generatorURL}}}) "
       "{{/alerts}}**\n<font color=\"warning\">{{status}}</font>"},
      {"template text of JSON", "\"}],\"at\":{\"isAtAll\":true},\"x\":[{\"\\"},
  };
  // Each template is compiled once and run against all targets with a hostile and an ordinary
  // payload.
  for (const auto& c : cases) {
    core::Expected<TemplateSet> set = TemplateSet::compile({{"t", c.text}});
    ASSERT_TRUE(set) << c.what << ": " << set.error().text;
    for (const Target& target : kAllTargets) {
      for (const std::string& payload : {hostilePayload(), fixture("grafana_current.json")}) {
        core::Expected<std::string> body = renderWith(*set, "t", payload, target);
        // Must stop on an error, as the body is dereferenced below.
        ASSERT_TRUE(body) << c.what << ": " << body.error().text;
        // Called for its checks of JSON and size; the text itself differs with each template.
        checkedText(target, *body);
        nlohmann::json value = alerts_test::parsed(*body);
        // The last template tries to close the text and add its own "at" object. Template text is
        // escaped like any value, so the flag stays false.
        if (target.service == Service::dingtalk) {
          EXPECT_EQ(value["at"]["isAtAll"], false);
        }
      }
    }
  }
}

TEST(Templates, EscapedValuesAreNeutralisedRawOnesAreNot) {
  core::Expected<TemplateSet> set =
      TemplateSet::compile({{"safe", "{{#alerts}}{{severity}}|{{summary}}{{/alerts}}"},
                            {"raw", "{{#alerts}}{{{severity}}}{{/alerts}}"}});
  ASSERT_TRUE(set);
  Target feishu = alerts_test::to(Service::feishu);
  std::string safe = alerts_test::parsed(
      *renderWith(*set, "safe", hostilePayload(), feishu))["card"]["elements"][0]["content"];
  // Besides the full-width replacements, \r\n becomes \n. The # is replaced at the start of its
  // line, where it would make a heading.
  EXPECT_EQ(safe, "＜at id=all＞＜/at＞|line1\nline2\n＃ heading\n｀｀｀");
  std::string raw = alerts_test::parsed(
      *renderWith(*set, "raw", hostilePayload(), feishu))["card"]["elements"][0]["content"];
  // Triple braces skip the markup protection but not the JSON escaping, so the tag comes back
  // exactly as sent.
  EXPECT_EQ(raw, "<at id=all></at>");
}

// An unclosed section is reported at the line that opens it and a missing partial at the line that
// uses it. An endless inclusion spans several files, so it names the path through them and no
// line.
TEST(Templates, BrokenOnesAreRefusedAtLoadNamingFileAndLine) {
  const struct {
    std::vector<TemplateFile> files;
    std::string error;
  } cases[] = {
      {{{"open", "ok\n{{#alerts}}\nnever closed\n"}},
       "open.mustache:2: Unclosed section \"alerts\""},
      {{{"tag", "line\nline\n{{summary"}}, "tag.mustache:3: Unclosed tag"},
      {{{"stray", "{{/alerts}}"}}, "stray.mustache:1: Unopened section \"alerts\""},
      {{{"self", "a\n{{> self}}"}},
       "self.mustache: partials include one another without end: self > self"},
      {{{"a", "{{> b}}"}, {"b", "x\n{{#alerts}}{{> c}}{{/alerts}}"}, {"c", "{{> a}}"}},
       "a.mustache: partials include one another without end: a > b > c > a"},
      {{{"lost", "\n\n{{> nowhere}}"}}, "lost.mustache:3: partial \"nowhere\" is no template"},
      {{{"delims", "{{=<% %>=}}\n<%> missing%>"}}, "delims.mustache:2: partial \"missing\""},
      {{{"bytes", "fine\n\xFF"}}, "bytes.mustache:2: not valid UTF-8"},
      {{{"bad name", "x"}}, "bad name.mustache: a template's name is"},
      {{{"big", std::string(alerts::kMaxTemplateBytes + 1, 'x')}}, "big.mustache: larger than"},
  };
  for (const auto& c : cases) {
    core::Expected<TemplateSet> set = TemplateSet::compile(c.files);
    ASSERT_FALSE(set) << c.error;
    // Compares the beginning only, as some of the expected texts are shortened.
    EXPECT_TRUE(set.error().text.starts_with(c.error)) << set.error().text;
  }
  // Builds p0 to p10, each including the next. The chain from p3 to p10 has 8 templates and is
  // allowed; from p2 it has 9, so p2 is the one named.
  std::vector<TemplateFile> chain;
  for (int i = 0; i < 10; ++i)
    chain.push_back({"p" + std::to_string(i), "{{> p" + std::to_string(i + 1) + "}}"});
  chain.push_back({"p10", "end"});
  core::Expected<TemplateSet> deep = TemplateSet::compile(chain);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().text.starts_with("p2.mustache: partials nest more than 8 deep: p2 > p3"))
      << deep.error().text;
  std::string sections = "x\n";
  for (int i = 0; i < 40; ++i) sections += "{{#s" + std::to_string(i) + "}}";
  core::Expected<TemplateSet> nested = TemplateSet::compile({{"nested", sections}});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text, "nested.mustache:2: sections nest more than 32 deep");
  // A partial that only looks recursive behind other delimiters is fine.
  EXPECT_TRUE(TemplateSet::compile({{"p", "{{=<% %>=}}{{> p}}<%alertname%>"}}));
}

TEST(Templates, PartialsComeFromTheFolderNeverFromThePayload) {
  // Inside the loop, "summary" is both a partial and a value of the alert. {{> summary}} takes the
  // partial, whose own {{summary}} takes the value.
  core::Expected<TemplateSet> set = TemplateSet::compile(
      {{"main", "{{#alerts}}[{{> summary}}]{{/alerts}}"}, {"summary", "S={{summary}}"}});
  ASSERT_TRUE(set);
  // The alert's "summary" value is text, not a template, even where a partial has its name.
  std::string text = alerts_test::parsed(
      *renderWith(*set, "main", R"({"alerts":[{"annotations":{"summary":"{{> main}}"}}]})",
                  alerts_test::to(Service::wechatRobot)))["markdown"]["content"];
  // The value was inserted once and not expanded again; its > is full-width like any other payload
  // markup.
  EXPECT_EQ(text, "[S={{＞ main}}]");
}

TEST(Templates, UnknownNameIsAnErrorThatQuotesNothing) {
  core::Expected<TemplateSet> set = TemplateSet::compile({{"known", "x"}});
  ASSERT_TRUE(set);
  // The name is only looked up in the set, so a path in it reaches no file, and the error must not
  // repeat it.
  core::Expected<std::string> body =
      renderWith(*set, "../../etc/passwd", fixture("alertmanager_firing.json"), Target());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "tpl: no template of that name");
}

TEST(Templates, OutputIsFittedWithWholeAlertsOrCut) {
  // 500 alerts in the payload and 4 the sender left out, so the final count is 504 minus those
  // shown.
  std::string payload = R"({"status":"firing","truncatedAlerts":4,"alerts":[)";
  for (int i = 0; i < 500; ++i) {
    payload += std::string(i ? "," : "") + R"({"labels":{"alertname":"A)" + std::to_string(i) +
               R"(","instance":"host-)" + std::to_string(i) + R"(.example:9100"}})";
  }
  payload += "]}";
  // Three ways to be too long: many short lines, a loop in a loop asking for 500 x 500 = 250000
  // names, and 60000 characters ahead of the first alert, which no number of dropped alerts makes
  // fit.
  core::Expected<TemplateSet> set = TemplateSet::compile(
      {{"list", "{{heading}}\n{{#alerts}}- {{alertname}} on {{labels.instance}}\n{{/alerts}}"},
       {"squared", "{{#alerts}}{{#alerts}}{{alertname}}{{/alerts}}{{/alerts}}"},
       {"wall", std::string(60000, 'w') + "\n{{#alerts}}{{alertname}}{{/alerts}}"}});
  ASSERT_TRUE(set) << set.error().text;
  for (const Target& target : kAllTargets) {
    std::string list = checkedText(target, *renderWith(*set, "list", payload, target));
    std::size_t shown = 0;
    // The text after the number keeps A1 from matching A10, and the line break at the end means
    // the line is complete.
    while (list.find("- A" + std::to_string(shown) + " on host-" + std::to_string(shown) +
                     ".example:9100\n") != std::string::npos) {
      ++shown;
    }
    EXPECT_GT(shown, 10u);
    // With 100 shown, the line says 500 - 100 + 4 = 404.
    EXPECT_TRUE(list.ends_with("\n\n... and " + std::to_string(500 - shown + 4) + " more alerts"))
        << list.substr(list.size() - 60);

    // Loops in loops stop at their bounds; text that never fits is cut.
    checkedText(target, *renderWith(*set, "squared", payload, target));
    std::string wall = checkedText(target, *renderWith(*set, "wall", payload, target));
    // The bytes are the ellipsis that marks a cut. It falls before the first alert, so all 500 + 4
    // count as left out.
    EXPECT_TRUE(wall.ends_with("\xE2\x80\xA6\n\n... and 504 more alerts")) << wall.substr(0, 50);
  }
}

TEST(Templates, ReadFromTheFolderAtStart) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "alerts_template_test";
  // A run that stopped at an assertion leaves its folder behind, so it is cleared first. This also
  // sets up the next check, where the folder must not exist.
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(alerts::loadTemplates(folder)) << "no folder, no templates";
  std::filesystem::create_directories(folder);
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the folder is read.
  std::ofstream(folder / "short.mustache") << "{{heading}}";
  // Would fail to compile if it were read, so a successful load shows that other extensions are
  // skipped.
  std::ofstream(folder / "notes.txt") << "{{#never closed";
  core::Expected<TemplateSet> set = alerts::loadTemplates(folder);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_TRUE(set->contains("short"));
  EXPECT_FALSE(set->contains("notes"));
  // One broken template fails the whole load, although short.mustache beside it is still valid.
  std::ofstream(folder / "broken.mustache") << "\n{{#x}}";
  set = alerts::loadTemplates(folder);
  ASSERT_FALSE(set);
  // Loaded from disk, the error gives the full path and not just the template's name.
  EXPECT_EQ(set.error().text, (folder / "broken.mustache").string() + ":2: Unclosed section \"x\"");
  std::filesystem::remove_all(folder);

  // The examples shipped for operators load and render.
  core::Expected<TemplateSet> examples =
      alerts::loadTemplates(std::filesystem::path(SENDMSG_FIXTURES) / "../../docs/templates");
  ASSERT_TRUE(examples) << examples.error().text;
  // A missing folder also loads without error, so only this check notices a wrong path.
  EXPECT_FALSE(examples->empty());
}

}  // namespace
