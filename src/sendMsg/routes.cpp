#include "sendMsg/routes.hpp"

#include <algorithm>
#include <cctype>

#include "chat/chat_handlers.hpp"
#include "chat/paced_handlers.hpp"
#include "mail/handler_mail.hpp"

namespace startup {
namespace {

chat::Pacer* routesPacer = nullptr;
bool routesTokenCache = false;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// "on" or "off" in any case; absent, off.
core::Status readOnOff(const Properties& properties, std::string_view key, bool& on) {
  auto found = properties.find(key);
  if (found == properties.end()) return {};
  if (equalsIgnoringCase(found->second, "on")) {
    on = true;
  } else if (!equalsIgnoringCase(found->second, "off")) {
    return core::Error{std::string(key) + ": \"" + found->second + "\" is neither on nor off"};
  }
  return {};
}

}  // namespace

core::Expected<RouteSettings> routeSettings(const Properties& properties) {
  RouteSettings settings;
  if (core::Status read = readOnOff(properties, "wechatTokenCache", settings.wechatTokenCache);
      !read) {
    return read.error();
  }
  if (core::Status read = readOnOff(properties, "pacing", settings.pacing); !read) {
    return read.error();
  }
  return settings;
}

void registerRoutes(server::Router& router, const RouteSettings& settings, chat::Pacer* pacer) {
  router.add("/mail", mail::handlerMail);
  if (settings.pacing) {
    // The router takes plain functions: they find the pacer here, set once at start.
    routesPacer = pacer;
    routesTokenCache = settings.wechatTokenCache;
    router.add("/wx", [](std::string_view body) {
      return chat::pacedHandler(*routesPacer,
                                routesTokenCache ? &chat::keptWechatTokens() : nullptr, body);
    });
    router.add("/wxjqr",
               [](std::string_view body) { return chat::pacedHandlerWxjqr(*routesPacer, body); });
    router.add("/dingding", [](std::string_view body) {
      return chat::pacedHandlerDingding(*routesPacer, body);
    });
    router.add("/feishu",
               [](std::string_view body) { return chat::pacedHandlerFeishu(*routesPacer, body); });
    return;
  }
  router.add("/wx", settings.wechatTokenCache ? chat::handlerWithTokenCache : chat::handler);
  router.add("/wxjqr", chat::handlerWxjqr);
  router.add("/dingding", chat::handlerDingding);
  router.add("/feishu", chat::handlerFeishu);
}

}  // namespace startup
