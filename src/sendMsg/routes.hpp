#pragma once

#include <vector>

#include "chat/alert_handlers.hpp"
#include "chat/pacer.hpp"
#include "chat/token_cache.hpp"
#include "core/expected.hpp"
#include "sendMsg/properties.hpp"
#include "server/route.hpp"

namespace sendMsg {

// The choices among routes' behaviours, made once at start from the properties.
struct RouteSettings {
  bool wechatTokenCache = false;  // "/wx" keeps WeChat Work tokens across alerts
  // The five routes answer what became of the alert (200, 400, 422, 503), as the Alertmanager
  // routes always do, rather than the empty 200 whatever it was.
  bool retryStatuses = false;
  bool pacing = false;  // the four first chat routes keep robots within their rate limits
  bool alertmanagerPacing = true;  // and the Alertmanager routes
};

// "wechatTokenCache", "retryStatuses", "pacing" and "pacingAlertmanager" are "on" or "off", in
// any case; absent, the defaults above. Any other value fails, naming the key and the value.
core::Expected<RouteSettings> routeSettings(const Properties& properties);

// The route table: "/wx", "/wxjqr", "/dingding", "/feishu", "/mail" and the Alertmanager routes
// "/alertmanager/dingding", "/alertmanager/wxjqr", "/alertmanager/feishu" and
// "/alertmanager/wx", each with its handler, its metrics label (its path) and the outcomes it
// reports. With wechatTokenCache on, "/wx" and "/alertmanager/wx" keep their tokens in
// `keptTokens`; the routes whose pacing is on send through `pacer`, which must then be given
// (needsPacer). All three must outlive the table.
bool needsPacer(const RouteSettings& settings);

std::vector<server::Route> routeTable(const RouteSettings& settings, chat::TokenCache& keptTokens,
                                      const chat::AlertRendering& rendering, chat::Pacer* pacer);

}  // namespace sendMsg
