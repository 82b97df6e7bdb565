#include "sendMsg/routes.hpp"

#include "chat/alert_handlers.hpp"
#include "chat/chat_handlers.hpp"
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

// One of the five first routes, answering as the settings say.
template <auto handler>
server::Handler answering(server::Answering how) {
  return [how](server::Request request, core::metrics::AlertMetrics& alert) {
    return handler(how, std::move(request), alert);
  };
}

}  // namespace

core::Expected<RouteSettings> routeSettings(const Properties& properties) {
  RouteSettings settings;
  if (core::Status read = readOnOff(properties, "wechatTokenCache", settings.wechatTokenCache);
      !read) {
    return read.error();
  }
  if (core::Status read = readOnOff(properties, "retryStatuses", settings.retryStatuses); !read) {
    return read.error();
  }
  return settings;
}

std::vector<server::Route> routeTable(const RouteSettings& settings, chat::TokenCache& keptTokens,
                                      const chat::AlertRendering& rendering) {
  chat::TokenCache* kept = settings.wechatTokenCache ? &keptTokens : nullptr;
  server::Answering how =
      settings.retryStatuses ? server::Answering::statuses : server::Answering::emptyOk;
  server::Handler wx = [how, kept](server::Request request, core::metrics::AlertMetrics& alert) {
    return chat::handler(how, kept, std::move(request), alert);
  };
  std::vector<server::Route> table;
  table.push_back({"/wx", std::move(wx), "/wx", chat::kWxOutcomes});
  table.push_back({"/wxjqr", answering<chat::handlerWxjqr>(how), "/wxjqr", chat::kRobotOutcomes});
  table.push_back(
      {"/dingding", answering<chat::handlerDingding>(how), "/dingding", chat::kRobotOutcomes});
  table.push_back(
      {"/feishu", answering<chat::handlerFeishu>(how), "/feishu", chat::kRobotOutcomes});
  table.push_back({"/mail", answering<mail::handlerMail>(how), "/mail", mail::kMailOutcomes});

  // The Alertmanager routes: their senders retry on 5xx, so they always answer with statuses.
  auto robotRoute = [&rendering](auto handler) -> server::Handler {
    return [&rendering, handler](server::Request request, core::metrics::AlertMetrics& alert) {
      return handler(rendering, std::move(request), alert);
    };
  };
  table.push_back({"/alertmanager/dingding", robotRoute(chat::handlerAlertmanagerDingding),
                   "/alertmanager/dingding", chat::kRobotOutcomes});
  table.push_back({"/alertmanager/wxjqr", robotRoute(chat::handlerAlertmanagerWxjqr),
                   "/alertmanager/wxjqr", chat::kRobotOutcomes});
  table.push_back({"/alertmanager/feishu", robotRoute(chat::handlerAlertmanagerFeishu),
                   "/alertmanager/feishu", chat::kRobotOutcomes});
  server::Handler alertmanagerWx = [&rendering, kept](server::Request request,
                                                      core::metrics::AlertMetrics& alert) {
    return chat::handlerAlertmanagerWx(rendering, kept, std::move(request), alert);
  };
  table.push_back(
      {"/alertmanager/wx", std::move(alertmanagerWx), "/alertmanager/wx", chat::kWxOutcomes});
  return table;
}

}  // namespace sendMsg
