/*
 * Checks how properties become route settings, how those settings become the route table, and how
 * the alert zone and template folder are validated. The settings tests go through routeSettings
 * and compare flags or exact error texts. The table tests pass settings straight to routeTable,
 * together with a token cache, a rendering and a pacer, and inspect the routes that come back. The
 * last test calls alertRendering alone and expects an error that starts with the property at
 * fault.
 */
#include "sendMsg/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "chat/chat_handlers.hpp"
#include "sendMsg/alert_settings.hpp"
#include "server/decode_request.hpp"

namespace sendMsg {
namespace {

TEST(RouteSettings, WechatTokenCacheAndPacingAreEachOnOrOff) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> cache;  // nothing: the start fails
  };
  const Case cases[] = {
      {std::nullopt, false}, {"on", true},          {"ON", true},           {"off", false},
      {"Off", false},        {"yes", std::nullopt}, {"true", std::nullopt}, {"1", std::nullopt},
  };
  // Both keys go through the same rows; letter case is ignored, but other words for yes, such as
  // "true" or "1", are refused.
  for (std::string key : {"wechatTokenCache", "pacing"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(key + "=" + c.value.value_or("(absent)"));
      Properties properties{{"msgPort", "8080"}};
      if (c.value) properties[key] = *c.value;
      core::Expected<RouteSettings> settings = routeSettings(properties);
      if (c.cache) {
        ASSERT_TRUE(settings) << settings.error().text;
        EXPECT_EQ(key == "pacing" ? settings->pacing : settings->wechatTokenCache, *c.cache);
        EXPECT_FALSE(key == "pacing" ? settings->wechatTokenCache : settings->pacing);
      } else {
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().text, key + ": \"" + *c.value + "\" is neither on nor off");
      }
    }
  }
}

TEST(RouteSettings, TheAlertmanagerRoutesArePacedUnlessTurnedOff) {
  // A null pointer stands for an absent key, which must give the same result as "on".
  for (auto [value, on] :
       {std::pair<const char*, bool>{nullptr, true}, {"OFF", false}, {"on", true}}) {
    Properties properties;
    if (value != nullptr) properties["pacingAlertmanager"] = value;
    core::Expected<RouteSettings> settings = routeSettings(properties);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->alertmanagerPacing, on);
    EXPECT_FALSE(settings->pacing);  // the five first routes stay as they are
    // With pacing off, the Alertmanager flag alone decides whether a pacer is needed.
    EXPECT_EQ(needsPacer(*settings), on);
  }
  core::Expected<RouteSettings> bad = routeSettings({{"pacingAlertmanager", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "pacingAlertmanager: \"yes\" is neither on nor off");
}

TEST(RouteSettings, RetryStatusesIsOnOrOff) {
  for (auto [value, on] : {std::pair{"on", true}, {"OFF", false}}) {
    core::Expected<RouteSettings> settings = routeSettings({{"retryStatuses", value}});
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->retryStatuses, on);
  }
  // An absent key means off, unlike pacingAlertmanager, which is on by default.
  EXPECT_FALSE(routeSettings({})->retryStatuses);
  core::Expected<RouteSettings> bad = routeSettings({{"retryStatuses", "503"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "retryStatuses: \"503\" is neither on nor off");
}

TEST(RouteTable, TheAlertmanagerRoutesAreCountedUnderTheirPathAlone) {
  // The cache, the rendering and the pacer are declared before the table, so they are destroyed
  // after the routes built from them.
  chat::TokenCache keptTokens = chat::keptWechatTokens();
  const chat::AlertRendering rendering{*alerts::loadTimeZone("UTC"), {}};
  chat::Pacer pacer(chat::PaceSettings{});
  std::vector<server::Route> table = routeTable({}, keptTokens, rendering, &pacer);
  std::vector<std::string> paths;
  for (const server::Route& route : table) {
    EXPECT_EQ(route.metricsLabel, route.path);
    // By default only the Alertmanager routes wait for robots.
    EXPECT_EQ(route.paced, route.path.starts_with("/alertmanager/")) << route.path;
    paths.push_back(route.path);
  }
  // Comparing vectors fixes the order as well as the names, so a new route or a changed order
  // fails here.
  EXPECT_EQ(paths, (std::vector<std::string>{"/wx", "/wxjqr", "/dingding", "/feishu", "/mail",
                                             "/alertmanager/dingding", "/alertmanager/wxjqr",
                                             "/alertmanager/feishu", "/alertmanager/wx"}));
}

// What a route added to the table must keep to: its alerts have cells to be counted in, and
// every route decodes its request, so it can end in a params error.
TEST(RouteTable, EveryRouteFitsTheMetricsAndCanEndInAParamsError) {
  chat::TokenCache keptTokens = chat::keptWechatTokens();
  const chat::AlertRendering rendering{*alerts::loadTimeZone("UTC"), {}};
  chat::Pacer pacer(chat::PaceSettings{});
  // The lists with three values leave the fourth member at its default; the first list turns it
  // off explicitly.
  for (RouteSettings settings :
       {RouteSettings{false, false, false, false}, RouteSettings{true, false, false},
        RouteSettings{false, true, true, false}, RouteSettings{true, true, true}}) {
    std::vector<server::Route> table = routeTable(settings, keptTokens, rendering, &pacer);
    EXPECT_LE(table.size(), core::metrics::kMaxRoutes);
    std::set<std::string> paths;
    for (const server::Route& route : table) {
      SCOPED_TRACE(route.path);
      // The insertion reports false for a path already in the set, so two routes with the same
      // path fail.
      EXPECT_TRUE(paths.insert(route.path).second);
      EXPECT_TRUE(route.handler);
      EXPECT_FALSE(route.metricsLabel.empty());
      EXPECT_LE(route.outcomes.size(), core::metrics::kMaxOutcomes);
      // Outcomes are held as pointers, so this counts the shared kParamsError object by its
      // address; an equal copy would not count, and listing it twice fails too.
      EXPECT_EQ(std::ranges::count(route.outcomes, &server::kParamsError), 1);
    }
  }
}

TEST(AlertSettings, TheZoneAndTheTemplatesAreCheckedAtStart) {
  ASSERT_TRUE(alertRendering({}));  // the host's zone, and ./templates, absent here
  // A template folder that does not exist is accepted even when named explicitly.
  ASSERT_TRUE(alertRendering(
      {{"alertTimeZone", "Asia/Shanghai"}, {"templateDir", "/nonexistent/templates"}}));
  core::Expected<chat::AlertRendering> zone = alertRendering({{"alertTimeZone", "Mars/Base"}});
  ASSERT_FALSE(zone);
  EXPECT_TRUE(zone.error().text.starts_with("alertTimeZone: ")) << zone.error().text;
  EXPECT_NE(zone.error().text.find("Mars/Base"), std::string::npos);
  // This path names a file where a folder is expected, which is refused, unlike a missing folder.
  core::Expected<chat::AlertRendering> folder =
      alertRendering({{"templateDir", SENDMSG_FIXTURES "/alerts/alertmanager_firing.json"}});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text.starts_with("templateDir: ")) << folder.error().text;
}

}  // namespace
}  // namespace sendMsg
