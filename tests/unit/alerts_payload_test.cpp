/*
 * Feeds webhook bodies to alerts::decodePayload, from fixture files and built in place, and checks
 * the Payload or the error that comes back. The fixtures cover Alertmanager and two forms of
 * Grafana's payload. The bodies built here cover the edges: repeated and odd label values,
 * refusals, deep nesting, broken text, and the limits on what is kept. Tests assert success before
 * they read the payload, as a failed result holds only an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "alerts/payload.hpp"
#include "alerts_support.hpp"

namespace {

using alerts::decodePayload;
using alerts::Payload;
using alerts_test::fixture;

TEST(DecodePayload, AlertmanagerAsItSendsIt) {
  core::Expected<Payload> payload = decodePayload(fixture("alertmanager_mixed.json"));
  ASSERT_TRUE(payload) << payload.error().text;
  EXPECT_EQ(payload->version, "4");
  EXPECT_EQ(payload->status, "firing");
  EXPECT_EQ(payload->receiver, "hook");
  EXPECT_EQ(payload->groupKey, "{}:{alertname=\"HighCPU\"}");
  EXPECT_EQ(payload->externalURL, "http://127.0.0.1:19093");
  EXPECT_EQ(payload->groupLabels.at("alertname"), "HighCPU");
  EXPECT_EQ(payload->commonLabels.size(), 2u);
  EXPECT_FALSE(payload->fromGrafana);
  // Asserted, as the third alert is read next.
  ASSERT_EQ(payload->alerts.size(), 3u);
  const alerts::Alert& resolved = payload->alerts[2];
  EXPECT_TRUE(resolved.resolved());
  EXPECT_EQ(resolved.labels.at("instance"), "web-2:9100");
  EXPECT_EQ(resolved.endsAt, "2026-12-16T10:15:21.607105Z");
  // Go escapes "<", ">" and "&" as \u003c...; decoded back to the characters.
  EXPECT_EQ(resolved.annotations.at("description"),
            "用量 85% — \"quoted\" *bold* [link](http://x) <font color=red>x</font>");
  EXPECT_NE(payload->alerts[1].generatorURL.find("&g0.tab=1"), std::string::npos);
  EXPECT_EQ(payload->alertsLeftOut(), 0u);
}

TEST(DecodePayload, AlertmanagerTruncatedAlertsAreCounted) {
  core::Expected<Payload> payload = decodePayload(fixture("alertmanager_truncated.json"));
  ASSERT_TRUE(payload) << payload.error().text;
  EXPECT_EQ(payload->alerts.size(), 2u);
  EXPECT_EQ(payload->truncatedAlerts, 3u);
  // The count adds the alerts the sender cut to those the decoder dropped. Here the decoder kept
  // both it was given, so only the sender's 3 remain.
  EXPECT_EQ(payload->alertsLeftOut(), 3u);
}

// The two forms differ in how an alert carries its measurements: the current one fills `values` by
// name, the other leaves that map empty and has only `valueString`, which is kept as text without
// being taken apart.
TEST(DecodePayload, GrafanaCurrentAndNineFields) {
  core::Expected<Payload> current = decodePayload(fixture("grafana_current.json"));
  ASSERT_TRUE(current) << current.error().text;
  EXPECT_TRUE(current->fromGrafana);
  EXPECT_EQ(current->orgId, "1");
  EXPECT_EQ(current->state, "alerting");
  EXPECT_EQ(current->title, "[FIRING:1, RESOLVED:1]  (blue)");
  // Needs no size check: a body whose "alerts" array is empty does not decode, so a decoded
  // payload has at least one alert.
  const alerts::Alert& first = current->alerts[0];
  EXPECT_EQ(first.values.at("B"), "44.23943737541908");  // the number as written
  EXPECT_EQ(first.values.at("C"), "1");
  EXPECT_EQ(first.imageURL, "https://play.grafana.org/public/img/attachments/memory-panel.png");
  EXPECT_NE(first.silenceURL.find("matchers=alertname%3DT2"), std::string::npos);
  EXPECT_NE(first.panelURL.find("viewPanel=2"), std::string::npos);

  core::Expected<Payload> nine = decodePayload(fixture("grafana_9.json"));
  ASSERT_TRUE(nine) << nine.error().text;
  EXPECT_TRUE(nine->alerts[0].values.empty());
  EXPECT_EQ(nine->alerts[0].valueString, "[ metric='' labels={} value=14151.331895396988 ]");
}

TEST(DecodePayload, LabelsInNameOrderWhateverTheBodyOrder) {
  core::Expected<Payload> payload = decodePayload(
      R"({"alerts":[{"labels":{"zone":"z","alertname":"A","job":"j","zone":"last","n":7,"b":true,"x":null,"o":{"deep":1}}}]})");
  ASSERT_TRUE(payload) << payload.error().text;
  // Joining the labels into one string checks their order, their values and the absence of "x" and
  // "o" at once.
  std::string order;
  for (const auto& [name, value] : payload->alerts[0].labels) order += name + "=" + value + ";";
  // A repeated name keeps its last value; numbers and booleans their text; null and containers
  // are no label values.
  EXPECT_EQ(order, "alertname=A;b=true;job=j;n=7;zone=last;");
}

// The cases go from the outside in: JSON syntax, then the outer object, then the "alerts" array,
// then its elements. A bad element is named by its index from zero, so the 3 in [{},3] is
// alerts[1]. One bad element refuses the whole body, although the first alert is an object.
TEST(DecodePayload, RefusesWhatIsNeitherPayload) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "the body is not JSON: unexpected end of JSON input"},
      {"alert!", "the body is not JSON: invalid character 'a' looking for beginning of value"},
      {R"({"alerts":[{}]} trailing)",
       "the body is not JSON: invalid character 't' after top-level"},
      {R"(["alerts"])", "the body is not a JSON object"},
      {R"({"status":"firing"})", "it has no \"alerts\" array"},
      {R"({"alerts":{"0":{}}})", "it has no \"alerts\" array"},
      {R"({"alerts":[]})", "its \"alerts\" array is empty"},
      {R"({"alerts":[{},3]})", "alerts[1] is not an object"},
      {"status=firing&alerts=1", "the body is not JSON"},
  };
  for (const auto& c : cases) {
    core::Expected<Payload> payload = decodePayload(c.body);
    ASSERT_FALSE(payload) << c.body;
    // Searched for anywhere in the text, since a common opening comes before it and more may
    // follow, as after "top-level".
    EXPECT_NE(payload.error().text.find(c.error), std::string::npos) << payload.error().text;
    EXPECT_TRUE(
        payload.error().text.starts_with("not an Alertmanager or Grafana webhook payload: "));
  }
}

TEST(DecodePayload, DeepNestingAndInvalidUtf8AreSafe) {
  // 4 MiB of nesting under a field nobody reads: no recursion to overflow.
  std::string deep = R"({"alerts":[{"labels":{"alertname":"Deep"}}],"extra":)";
  // 2 Mi opening and as many closing brackets make up the 4 MiB. A decoder that called itself once
  // per level would run out of stack on them, even though it skips the field.
  std::size_t depth = 2 * 1024 * 1024;
  deep += std::string(depth, '[') + std::string(depth, ']') + "}";
  core::Expected<Payload> payload = decodePayload(deep);
  ASSERT_TRUE(payload) << payload.error().text;
  EXPECT_EQ(payload->alerts[0].labels.at("alertname"), "Deep");

  // Unclosed, it is no JSON.
  EXPECT_FALSE(decodePayload(R"({"alerts":)" + std::string(depth, '[')));

  core::Expected<Payload> bytes =
      decodePayload("{\"alerts\":[{\"labels\":{\"alertname\":\"a\xFF\xC0z\\ud800\"}}]}");
  ASSERT_TRUE(bytes) << bytes.error().text;
  // EF BF BD is the replacement character U+FFFD in UTF-8. It appears three times, and the "z"
  // between shows that a bad byte does not swallow its neighbour.
  EXPECT_EQ(bytes->alerts[0].labels.at("alertname"),
            "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD");  // each bad byte and the lone surrogate
}

TEST(DecodePayload, KeepsABoundedNumberOfAlertsAndEntries) {
  std::string body = R"({"truncatedAlerts":5,"alerts":[)";
  std::size_t sent = alerts::kMaxKeptAlerts + 250;
  // The comma goes before every element but the first, as JSON allows none at the end.
  for (std::size_t i = 0; i < sent; ++i) body += std::string(i ? "," : "") + "{}";
  body += "]}";
  core::Expected<Payload> many = decodePayload(body);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->alerts.size(), alerts::kMaxKeptAlerts);
  // 250 alerts dropped by the decoder's own limit, plus the 5 that the sender says it left out.
  EXPECT_EQ(many->alertsLeftOut(), 250u + 5u);

  // One alert with more labels than the decoder keeps: they no longer name the alert exactly.
  std::string labels = R"({"externalURL":"http://am:9093","alerts":[{"labels":{)";
  // Ten labels more than the limit, each under its own name, so that none merely replaces another.
  for (std::size_t i = 0; i < alerts::kMaxKeptEntries + 10; ++i) {
    labels += (i ? ",\"l" : "\"l") + std::to_string(i) + "\":\"v\"";
  }
  labels += "}},{\"labels\":{\"alertname\":\"Later\"}}]}";
  core::Expected<Payload> cut = decodePayload(labels);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->alerts[0].labels.size(), alerts::kMaxKeptEntries);
  EXPECT_TRUE(cut->alerts[0].labelsCut);
  // The second alert has a single label and is marked as cut all the same: the limit holds for the
  // payload as a whole, and the first alert has used it up.
  EXPECT_TRUE(cut->alerts[1].labelsCut);
}

TEST(DecodePayload, TruncatedAlertsTakesNonNegativeIntegersOnly) {
  // A value of the wrong form counts as 0 and does not refuse the payload. That includes "1e3",
  // though it equals 1000, and a 7 in quotes. A number beyond 64 bits stops at UINT64_MAX and does
  // not wrap round to a small count.
  const struct {
    std::string value;
    std::uint64_t expected;
  } cases[] = {{"7", 7},     {"-3", 0},  {"2.5", 0},
               {"\"7\"", 0}, {"1e3", 0}, {"99999999999999999999999", UINT64_MAX}};
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON, so the case written with quotes arrives as a string and
    // not as a number.
    core::Expected<Payload> payload =
        decodePayload(R"({"alerts":[{}],"truncatedAlerts":)" + c.value + "}");
    ASSERT_TRUE(payload) << c.value;
    EXPECT_EQ(payload->truncatedAlerts, c.expected) << c.value;
  }
}

}  // namespace
