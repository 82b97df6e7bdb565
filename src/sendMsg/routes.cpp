#include "sendMsg/routes.hpp"

#include <cassert>

#include "chat/chat_handlers.hpp"
#include "chat/paced_handlers.hpp"
#include "core/ascii_case.hpp"
#include "mail/handler_mail.hpp"

namespace sendMsg {
namespace {

// "on" or "off" in any case; absent, off.
core::Status readOnOff(const Properties& properties, std::string_view key, bool& on) {
  auto found = properties.find(key);
  if (found == properties.end()) return {};
  if (core::equalsIgnoringCase(found->second, "on")) {
    on = true;
  } else if (!core::equalsIgnoringCase(found->second, "off")) {
    return core::Error{std::string(key) + ": \"" + found->second + "\" is neither on nor off"};
  }
  return {};
}

// The chat routes' handlers, each as it sends without pacing or through the pacer.
struct ChatHandlers {
  server::Handler wx;
  server::Handler wxjqr;
  server::Handler dingding;
  server::Handler feishu;
};

ChatHandlers unpacedHandlers(const RouteSettings& settings, chat::TokenCache& keptTokens) {
  server::Handler wx = chat::handler;
  if (settings.wechatTokenCache) {
    wx = [&keptTokens](server::Request request, core::metrics::AlertMetrics& alert) {
      return chat::handlerWithTokenCache(keptTokens, std::move(request), alert);
    };
  }
  return {std::move(wx), chat::handlerWxjqr, chat::handlerDingding, chat::handlerFeishu};
}

ChatHandlers pacedHandlers(const RouteSettings& settings, chat::TokenCache& keptTokens,
                           chat::Pacer& pacer) {
  chat::TokenCache* tokens = settings.wechatTokenCache ? &keptTokens : nullptr;
  return {[&pacer, tokens](server::Request request, core::metrics::AlertMetrics& alert) {
            return chat::pacedHandler(pacer, tokens, std::move(request), alert);
          },
          [&pacer](server::Request request, core::metrics::AlertMetrics& alert) {
            return chat::pacedHandlerWxjqr(pacer, std::move(request), alert);
          },
          [&pacer](server::Request request, core::metrics::AlertMetrics& alert) {
            return chat::pacedHandlerDingding(pacer, std::move(request), alert);
          },
          [&pacer](server::Request request, core::metrics::AlertMetrics& alert) {
            return chat::pacedHandlerFeishu(pacer, std::move(request), alert);
          }};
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

std::vector<server::Route> routeTable(const RouteSettings& settings, chat::TokenCache& keptTokens,
                                      chat::Pacer* pacer) {
  assert(pacer != nullptr || !settings.pacing);
  ChatHandlers handlers = settings.pacing ? pacedHandlers(settings, keptTokens, *pacer)
                                          : unpacedHandlers(settings, keptTokens);
  std::vector<server::Route> table;
  const bool paced = settings.pacing;
  table.push_back({"/wx", std::move(handlers.wx), "/wx", chat::kWxOutcomes, paced});
  table.push_back({"/wxjqr", std::move(handlers.wxjqr), "/wxjqr", chat::kRobotOutcomes, paced});
  table.push_back(
      {"/dingding", std::move(handlers.dingding), "/dingding", chat::kRobotOutcomes, paced});
  table.push_back({"/feishu", std::move(handlers.feishu), "/feishu", chat::kRobotOutcomes, paced});
  table.push_back({"/mail", mail::handlerMail, "/mail", mail::kMailOutcomes});
  return table;
}

}  // namespace sendMsg
