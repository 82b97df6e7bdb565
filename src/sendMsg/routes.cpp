#include "sendMsg/routes.hpp"

#include <algorithm>
#include <cctype>

#include "chat/chat_handlers.hpp"
#include "mail/handler_mail.hpp"

namespace startup {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

core::Expected<RouteSettings> routeSettings(const Properties& properties) {
  RouteSettings settings;
  if (auto cache = properties.find("wechatTokenCache"); cache != properties.end()) {
    if (equalsIgnoringCase(cache->second, "on")) {
      settings.wechatTokenCache = true;
    } else if (!equalsIgnoringCase(cache->second, "off")) {
      return core::Error{"wechatTokenCache: \"" + cache->second + "\" is neither on nor off"};
    }
  }
  return settings;
}

void registerRoutes(server::Router& router, const RouteSettings& settings) {
  router.add("/wx", settings.wechatTokenCache ? chat::handlerWithTokenCache : chat::handler);
  router.add("/wxjqr", chat::handlerWxjqr);
  router.add("/dingding", chat::handlerDingding);
  router.add("/feishu", chat::handlerFeishu);
  router.add("/mail", mail::handlerMail);
}

}  // namespace startup
