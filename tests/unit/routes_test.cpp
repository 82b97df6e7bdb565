#include "sendMsg/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "chat/chat_handlers.hpp"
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

// What a route added to the table must keep to: its alerts have cells to be counted in, and
// every route decodes its request, so it can end in a params error.
TEST(RouteTable, EveryRouteFitsTheMetricsAndCanEndInAParamsError) {
  chat::TokenCache keptTokens = chat::keptWechatTokens();
  chat::Pacer pacer(chat::PaceSettings{});
  for (RouteSettings settings : {RouteSettings{false, false}, RouteSettings{true, false},
                                 RouteSettings{false, true}, RouteSettings{true, true}}) {
    std::vector<server::Route> table = routeTable(settings, keptTokens, &pacer);
    EXPECT_LE(table.size(), core::metrics::kMaxRoutes);
    std::set<std::string> paths;
    for (const server::Route& route : table) {
      SCOPED_TRACE(route.path);
      EXPECT_TRUE(paths.insert(route.path).second);
      EXPECT_TRUE(route.handler);
      EXPECT_FALSE(route.metricsLabel.empty());
      EXPECT_LE(route.outcomes.size(), core::metrics::kMaxOutcomes);
      EXPECT_EQ(std::ranges::count(route.outcomes, &server::kParamsError), 1);
    }
  }
}

}  // namespace
}  // namespace sendMsg
