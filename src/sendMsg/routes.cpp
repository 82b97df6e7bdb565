#include "sendMsg/routes.hpp"

#include "chat/chat_handlers.hpp"
#include "core/ascii_case.hpp"
#include "mail/handler_mail.hpp"

namespace sendMsg {

core::Expected<RouteSettings> routeSettings(const Properties& properties) {
  RouteSettings settings;
  if (auto cache = properties.find("wechatTokenCache"); cache != properties.end()) {
    if (core::equalsIgnoringCase(cache->second, "on")) {
      settings.wechatTokenCache = true;
    } else if (!core::equalsIgnoringCase(cache->second, "off")) {
      return core::Error{"wechatTokenCache: \"" + cache->second + "\" is neither on nor off"};
    }
  }
  return settings;
}

std::vector<server::Route> routeTable(const RouteSettings& settings, chat::TokenCache& keptTokens) {
  server::Handler wx = chat::handler;
  if (settings.wechatTokenCache) {
    wx = [&keptTokens](server::Request request, core::metrics::AlertMetrics& alert) {
      return chat::handlerWithTokenCache(keptTokens, std::move(request), alert);
    };
  }
  std::vector<server::Route> table;
  table.push_back({"/wx", std::move(wx), "/wx", chat::kWxOutcomes});
  table.push_back({"/wxjqr", chat::handlerWxjqr, "/wxjqr", chat::kRobotOutcomes});
  table.push_back({"/dingding", chat::handlerDingding, "/dingding", chat::kRobotOutcomes});
  table.push_back({"/feishu", chat::handlerFeishu, "/feishu", chat::kRobotOutcomes});
  table.push_back({"/mail", mail::handlerMail, "/mail", mail::kMailOutcomes});
  return table;
}

}  // namespace sendMsg
