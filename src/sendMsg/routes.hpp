#pragma once

#include <vector>

#include "chat/pacer.hpp"
#include "chat/token_cache.hpp"
#include "core/expected.hpp"
#include "sendMsg/properties.hpp"
#include "server/route.hpp"

namespace sendMsg {

// The choices among routes' behaviours, made once at start from the properties.
struct RouteSettings {
  bool wechatTokenCache = false;  // "/wx" keeps WeChat Work tokens across alerts
  bool pacing = false;            // the chat routes keep robots within their rate limits
};

// "wechatTokenCache" and "pacing" are "on" or "off", in any case; absent, off. Any other value
// fails, naming the key and the value.
core::Expected<RouteSettings> routeSettings(const Properties& properties);

// The route table: "/wx", "/wxjqr", "/dingding", "/feishu" and "/mail", each with its handler,
// its metrics label (its path) and the outcomes it reports. With wechatTokenCache on, "/wx"
// keeps its tokens in `keptTokens`; with pacing on, the chat routes send through `pacer`, which
// must then be given. Both must outlive the table.
std::vector<server::Route> routeTable(const RouteSettings& settings, chat::TokenCache& keptTokens,
                                      chat::Pacer* pacer);

}  // namespace sendMsg
