#pragma once

#include "chat/pacer.hpp"
#include "core/expected.hpp"
#include "sendMsg/properties.hpp"
#include "server/router.hpp"

namespace startup {

// The choices among routes' behaviours, made once at start from the properties.
struct RouteSettings {
  bool wechatTokenCache = false;  // "/wx" keeps WeChat Work tokens across alerts
  bool pacing = false;            // the chat routes keep robots within their rate limits
};

// "wechatTokenCache" and "pacing" are "on" or "off", in any case; absent, off. Any other value
// fails, naming the key and the value.
core::Expected<RouteSettings> routeSettings(const Properties& properties);

// "/wx", "/wxjqr", "/dingding", "/feishu" and "/mail"; the chat routes through `pacer` when
// pacing is on (it must then be given, and outlive the router).
void registerRoutes(server::Router& router, const RouteSettings& settings, chat::Pacer* pacer);

}  // namespace startup
