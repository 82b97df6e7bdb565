/*
 * Runs paceSettings on small property maps and checks the limits it returns or the text of its
 * error. The second argument divides window lengths and pauses, while the share multiplies message
 * counts. The tests go from the defaults, through overrides under a share of 0.5 and a scale of
 * 10, to values that must be refused. Each test first checks whether the result holds settings or
 * an error, then reads that side.
 */
#include "sendMsg/pacing_settings.hpp"

#include <gtest/gtest.h>

namespace sendMsg {
namespace {

using namespace std::chrono_literals;

// The enumerator's value is the index into limits, so the two orders must agree. The reference
// points into settings, which must outlive it.
const chat::ServiceLimits& limitsOf(const chat::PaceSettings& settings, alerts::Service service) {
  return settings.limits[static_cast<std::size_t>(service)];
}

TEST(PacingSettings, WithoutKeysTheServicesDocumentedLimitsAndTheDefaultBounds) {
  core::Expected<chat::PaceSettings> settings = paceSettings({{"msgPort", "1"}}, 1);
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->waitLimit, 30s);
  EXPECT_EQ(settings->robotAlerts, 1000u);
  EXPECT_EQ(settings->totalAlerts, 10'000u);
  const chat::ServiceLimits& dingtalk = limitsOf(*settings, alerts::Service::dingtalk);
  // A wrong size ends the test here, before windows[0] could read past the end.
  ASSERT_EQ(dingtalk.windows.size(), 1u);
  EXPECT_EQ(dingtalk.windows[0].messages, 20);
  EXPECT_EQ(dingtalk.windows[0].length, 60s);
  EXPECT_EQ(dingtalk.pause, 600s);
  EXPECT_EQ(limitsOf(*settings, alerts::Service::feishu).windows.size(), 2u);
}

TEST(PacingSettings, KeysReplaceTheDefaultsAndTheShareAndTestScaleApply) {
  Properties properties{{"pacingWait", "10"},          {"pacingRobotAlerts", "50"},
                        {"pacingRobotBytes", "4096"},  {"pacingAlerts", "500"},
                        {"pacingBytes", "65536"},      {"pacingShare", "0.5"},
                        {"pacingDingtalk", "10/30"},   {"pacingDingtalkPause", "120"},
                        {"pacingFeishu", "4/1,80/60"}, {"pacingWechatAppPause", "0"}};
  core::Expected<chat::PaceSettings> settings = paceSettings(properties, 10);
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->waitLimit, 10s);  // callers' time: not scaled
  EXPECT_EQ(settings->robotAlerts, 50u);
  EXPECT_EQ(settings->robotBytes, 4096u);
  EXPECT_EQ(settings->totalAlerts, 500u);
  EXPECT_EQ(settings->totalBytes, 65536u);
  const chat::ServiceLimits& dingtalk = limitsOf(*settings, alerts::Service::dingtalk);
  // The key "10/30" means 10 messages in 30 seconds: the share of 0.5 leaves 5, and the scale of
  // 10 turns 30 s into 3 s and the pause of 120 s into 12 s.
  EXPECT_EQ(dingtalk.windows[0].messages, 5);
  EXPECT_EQ(dingtalk.windows[0].length, 3s);
  EXPECT_EQ(dingtalk.pause, 12s);
  const chat::ServiceLimits& feishu = limitsOf(*settings, alerts::Service::feishu);
  EXPECT_EQ(feishu.windows[0].messages, 2);
  EXPECT_EQ(feishu.windows[1].messages, 40);
  // No key sets this window, so the share cuts the default count as well.
  EXPECT_EQ(limitsOf(*settings, alerts::Service::wechatRobot).windows[0].messages, 10);
  // A pause of 0 is accepted and comes out as 1 ms, not as zero.
  EXPECT_EQ(limitsOf(*settings, alerts::Service::wechatApp).pause, 1ms);
}

TEST(PacingSettings, ABadValueStopsTheStartNamingItsKey) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  // Numbers are tried just outside their bounds, such as 0 and 41 for a range of 1 to 40, and with
  // trailing text, such as "30s". A bad window gives a text in two parts: the key with its whole
  // value, then the entry at fault with the reason.
  const Case cases[] = {
      {"pacingWait", "41", "pacingWait: \"41\" is not an integer from 1 to 40"},
      {"pacingWait", "0", "pacingWait: \"0\" is not an integer from 1 to 40"},
      {"pacingWait", "30s", "pacingWait: \"30s\" is not an integer from 1 to 40"},
      {"pacingRobotAlerts", "1000001",
       "pacingRobotAlerts: \"1000001\" is not an integer from 1 to 1000000"},
      {"pacingAlerts", "-1", "pacingAlerts: \"-1\" is not an integer from 1 to 1000000"},
      {"pacingBytes", "lots", "pacingBytes: \"lots\" is not an integer from 1 to 1073741824"},
      {"pacingShare", "0", "pacingShare: \"0\" is not a share above 0 and at most 1"},
      {"pacingShare", "1.5", "pacingShare: \"1.5\" is not a share above 0 and at most 1"},
      {"pacingShare", "half", "pacingShare: \"half\" is not a share above 0 and at most 1"},
      {"pacingDingtalk", "20 per minute",
       "pacingDingtalk: \"20 per minute\" is not messages/seconds: \"20 per minute\" is not "
       "messages/seconds"},
      {"pacingWechatRobot", "0/60",
       "pacingWechatRobot: \"0/60\" is not messages/seconds: messages \"0\" is not a positive "
       "integer"},
      {"pacingFeishuPause", "86401",
       "pacingFeishuPause: \"86401\" is not an integer from 0 to 86400"},
  };
  for (const Case& c : cases) {
    core::Expected<chat::PaceSettings> settings = paceSettings({{c.key, c.value}}, 1);
    // An accepted value ends the whole test, because there would be no error to read; a wrong text
    // only marks a failure and the loop goes on.
    ASSERT_FALSE(settings) << c.key << "=" << c.value;
    EXPECT_EQ(settings.error().text, c.error);
  }
}

}  // namespace
}  // namespace sendMsg
