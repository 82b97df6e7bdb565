#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sendMsg/routes.hpp"

namespace startup {
namespace {

TEST(RouteSettings, WechatTokenCacheIsOnOrOff) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> cache;  // nothing: the start fails
  };
  const Case cases[] = {
      {std::nullopt, false}, {"on", true},          {"ON", true},           {"off", false},
      {"Off", false},        {"yes", std::nullopt}, {"true", std::nullopt}, {"1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    Properties properties{{"msgPort", "8080"}};
    if (c.value) properties["wechatTokenCache"] = *c.value;
    core::Expected<RouteSettings> settings = routeSettings(properties);
    if (c.cache) {
      ASSERT_TRUE(settings) << settings.error().text;
      EXPECT_EQ(settings->wechatTokenCache, *c.cache);
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().text,
                "wechatTokenCache: \"" + *c.value + "\" is neither on nor off");
    }
  }
}

}  // namespace
}  // namespace startup
