/*
 * Feeds on/off texts to routeSettings and checks the parsed flag or the exact error. Each key is
 * set alone, so the other flag must stay false, which would reveal two keys being mixed up.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sendMsg/routes.hpp"

namespace startup {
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
      // msgPort is a key of another setting: its presence must not disturb the parsing.
      Properties properties{{"msgPort", "8080"}};
      if (c.value) properties[key] = *c.value;
      core::Expected<RouteSettings> settings = routeSettings(properties);
      if (c.cache) {
        ASSERT_TRUE(settings) << settings.error().text;
        EXPECT_EQ(key == "pacing" ? settings->pacing : settings->wechatTokenCache, *c.cache);
        EXPECT_FALSE(key == "pacing" ? settings->wechatTokenCache : settings->pacing);
      } else {
        // The row without a value expects false, so a row that gets here has a text to quote in
        // the error.
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().text, key + ": \"" + *c.value + "\" is neither on nor off");
      }
    }
  }
}

}  // namespace
}  // namespace startup
