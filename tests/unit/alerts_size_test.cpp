/*
 * Checks how messages are shortened when alerts exceed what a service accepts. Payloads are built
 * as JSON text, decoded once and rendered for each target, and checkedText enforces the service's
 * limit on the result. Whole alerts are kept as long as they fit and the others are counted in a
 * last line; a single alert too large for any message is cut inside its fields instead.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "alerts/alert_message.hpp"
#include "alerts/alert_text.hpp"
#include "alerts/json_string.hpp"
#include "alerts_support.hpp"

namespace {

using alerts::Service;
using alerts::Target;
using alerts::TextKind;
using alerts_test::checkedText;
using alerts_test::kAllTargets;

const alerts::TemplateSet kNoTemplates;

// Builds a firing group of count alerts that differ only in the node number, and reports a further
// number that the sender itself left out. The \n in the description stays two characters here and
// becomes a line break when the JSON is decoded.
std::string stormPayload(int count, int truncated) {
  std::string body = R"({"version":"4","status":"firing","externalURL":"http://am.example:9093",)"
                     R"("truncatedAlerts":)" +
                     std::to_string(truncated) +
                     R"(,"groupLabels":{"alertname":"DiskFull"},"alerts":[)";
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    // The comma goes before each alert but the first, which keeps the array valid for any count.
    body += std::string(i ? "," : "") + R"({"status":"firing","labels":{"alertname":"DiskFull",)" +
            R"("instance":"node-)" + n +
            R"(:9100","job":"node","mountpoint":"/var","severity":"warning"},)" +
            R"("annotations":{"summary":"Disk on node-)" + n +
            R"( is 95% full","description":"Free: 5%\nGrowing 1 GB/h"},)" +
            R"("startsAt":"2024-05-01T10:00:00Z","endsAt":"0001-01-01T00:00:00Z",)" +
            R"("generatorURL":"http://prometheus:9090/graph?g0.expr=node_filesystem_free_bytes"})";
  }
  return body + "]}";
}

// Takes a decoded payload, so one decoding serves all targets. On failure it returns an empty
// string, which checkedText then reports as invalid JSON.
std::string render(const alerts::Payload& payload, const Target& target) {
  core::Expected<std::string> body =
      alerts::alertMessage(payload, target, {}, alerts_test::shanghai(), kNoTemplates);
  EXPECT_TRUE(body);
  return body ? *body : std::string();
}

TEST(MessageSize, FiveHundredAlertsFitEachServiceWithWholeAlertsAndACount) {
  core::Expected<alerts::Payload> payload = alerts::decodePayload(stormPayload(500, 20));
  ASSERT_TRUE(payload);
  for (const Target& target : kAllTargets) {
    std::string text = checkedText(target, render(*payload, target));
    // Alerts are formatted differently for each target, so the blocks to search for must be made
    // in the same flavour.
    alerts::Flavour flavour = alerts::flavourOf(target);
    // Whole alerts in order, as they are on their own, then the count of the others.
    std::size_t pos = 0;
    std::size_t shown = 0;
    // Counts the leading alerts that appear complete. The search moves on behind each match and
    // ends at the first alert that is missing or cut.
    while (shown < payload->alerts.size()) {
      std::string block =
          alerts::alertText(*payload, payload->alerts[shown], alerts_test::shanghai(), flavour);
      std::size_t at = text.find(block, pos);
      if (at == std::string::npos) break;
      pos = at + block.size();
      ++shown;
    }
    EXPECT_GT(shown, 0u) << alerts_test::nameOf(target);
    // If all were shown, the test would say nothing about leaving alerts out.
    EXPECT_LT(shown, 500u);
    // Alerts dropped here and alerts the sender dropped are added up: with 12 shown it is 500 - 12
    // + 20 = 508.
    std::string rest = "\n\n... and " + std::to_string(500 - shown + 20) + " more alerts";
    // The count must follow the last whole alert directly, so a piece of the next alert in between
    // fails the test.
    EXPECT_TRUE(text.substr(pos).starts_with(rest))
        << alerts_test::nameOf(target) << ": " << text.substr(pos);
  }
}

TEST(MessageSize, AllAlertsThatFitStillCountTheTruncatedOnes) {
  core::Expected<alerts::Payload> payload = alerts::decodePayload(stormPayload(2, 1));
  ASSERT_TRUE(payload);
  for (const Target& target : kAllTargets) {
    std::string text = checkedText(target, render(*payload, target));
    // Nothing is dropped for size, yet the sender's one missing alert is still reported, in the
    // singular.
    EXPECT_TRUE(text.ends_with("\n\n... and 1 more alert")) << text;
  }
}

TEST(MessageSize, AnAlertLargerThanAnyMessageIsShortenedSafely) {
  // Every field far beyond every limit, with markup, escapes and multi-byte characters to cut.
  std::string huge;
  while (huge.size() < 300000) huge += "用量 \"q\" [x](http://y) <b>\\n ";
  std::string labels;
  // The comma comes first because these labels follow alertname in the same object.
  for (int i = 0; i < 3000; ++i) labels += ",\"label" + std::to_string(i) + "\":\"value\"";
  // jsonString adds the surrounding quotes itself, so the literals around it have none. The start
  // time also gets the huge text: a value that is no time must not make the payload fail.
  std::string body =
      R"({"status":"firing","externalURL":"http://am:9093","alerts":[{"status":"firing",)"
      R"("labels":{"alertname":)" +
      alerts::jsonString(huge) + labels + R"(},"annotations":{"summary":)" +
      alerts::jsonString(huge) + R"(,"description":)" + alerts::jsonString(huge) +
      R"(},"generatorURL":"http://prometheus/)" + std::string(100000, 'u') + R"(","startsAt":)" +
      alerts::jsonString(huge) + "}]}";
  core::Expected<alerts::Payload> payload = alerts::decodePayload(body);
  ASSERT_TRUE(payload);
  for (const Target& target : kAllTargets) {
    std::string text = checkedText(target, render(*payload, target));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("more alert"), std::string::npos) << "the one alert is shown";
    // These bytes are U+FFFD, the character that replaces broken UTF-8.
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "no sequence was split";
    // No link or tag was left open by a cut.
    if (target.kind != TextKind::text) {
      // Matches a link target that is opened and never closed before the end of the text.
      EXPECT_FALSE(std::regex_search(text, std::regex(R"(\]\([^)]*$)")));
      // Payload brackets are full-width in markdown, so the plain ones belong to links and must
      // come in pairs. Plain text keeps the payload's own brackets and is left out.
      EXPECT_EQ(std::count(text.begin(), text.end(), '['),
                std::count(text.begin(), text.end(), ']'));
    }
  }
}

}  // namespace
