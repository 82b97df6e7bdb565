/*
 * Turns the parsed properties into route settings, and the settings into the table that pairs each
 * path with its handler. The settings are read first, needsPacer then says whether a pacer is
 * required, and routeTable makes its choices once, while it builds the table. Each handler is a
 * lambda that already holds what it needs, such as the answering mode, the pacer or the token
 * cache, so no setting is looked up per request. Pacer, cache and rendering are held by reference
 * or pointer and shared between routes.
 */
#include "sendMsg/routes.hpp"

#include <cassert>

#include "chat/alert_handlers.hpp"
#include "chat/chat_handlers.hpp"
#include "chat/paced_handlers.hpp"
#include "core/ascii_case.hpp"
#include "mail/handler_mail.hpp"

namespace sendMsg {
namespace {

// "on" or "off" in any case; absent, the setting keeps its default.
core::Status readOnOff(const Properties& properties, std::string_view key, bool& on) {
  auto found = properties.find(key);
  if (found == properties.end()) return {};
  if (core::equalsIgnoringCase(found->second, "on")) {
    on = true;
  } else if (core::equalsIgnoringCase(found->second, "off")) {
    on = false;
  } else {
    // The properties reader skips a line with an empty value, so "pacing=" counts as absent and
    // keeps the default instead of failing here.
    return core::Error{std::string(key) + ": \"" + found->second + "\" is neither on nor off"};
  }
  return {};
}

// One of the five first routes, answering as the settings say.
template <auto handler>
server::Handler answering(server::Answering how) {
  // Captured by value: the lambda runs for requests that come long after this call has returned.
  return [how](server::Request request, core::metrics::AlertMetrics& alert) {
    return handler(how, std::move(request), alert);
  };
}

// The same through the pacer.
template <auto handler>
server::Handler pacedAnswering(chat::Pacer& pacer, server::Answering how) {
  // The pacer is captured by reference, so that the routes share one pacer and its state; only the
  // answering mode is copied.
  return [&pacer, how](server::Request request, core::metrics::AlertMetrics& alert) {
    return handler(pacer, how, std::move(request), alert);
  };
}

// The four first chat routes' handlers, each as it sends without pacing or through the pacer.
struct ChatHandlers {
  server::Handler wx;
  server::Handler wxjqr;
  server::Handler dingding;
  server::Handler feishu;
};

// The "/wx" handler also takes the token cache, so it needs a lambda of its own where the other
// three fit the template. A null keptTokens means the cache is switched off.
ChatHandlers unpacedHandlers(server::Answering how, chat::TokenCache* keptTokens) {
  return {[how, keptTokens](server::Request request, core::metrics::AlertMetrics& alert) {
            return chat::handler(how, keptTokens, std::move(request), alert);
          },
          answering<chat::handlerWxjqr>(how), answering<chat::handlerDingding>(how),
          answering<chat::handlerFeishu>(how)};
}

ChatHandlers pacedHandlers(server::Answering how, chat::TokenCache* keptTokens,
                           chat::Pacer& pacer) {
  return {[&pacer, how, keptTokens](server::Request request, core::metrics::AlertMetrics& alert) {
            return chat::pacedHandler(pacer, how, keptTokens, std::move(request), alert);
          },
          pacedAnswering<chat::pacedHandlerWxjqr>(pacer, how),
          pacedAnswering<chat::pacedHandlerDingding>(pacer, how),
          pacedAnswering<chat::pacedHandlerFeishu>(pacer, how)};
}

}  // namespace

core::Expected<RouteSettings> routeSettings(const Properties& properties) {
  RouteSettings settings;
  // Each pair holds a pointer into settings, so writing through the copied pair still sets the
  // real field. The first bad value in this order ends the reading, and later keys go unchecked.
  for (auto [key, on] :
       {std::pair{"wechatTokenCache", &settings.wechatTokenCache},
        std::pair{"retryStatuses", &settings.retryStatuses}, std::pair{"pacing", &settings.pacing},
        std::pair{"pacingAlertmanager", &settings.alertmanagerPacing}}) {
    if (core::Status read = readOnOff(properties, key, *on); !read) return read.error();
  }
  return settings;
}

// True even for an empty properties file, because alertmanagerPacing starts as on.
bool needsPacer(const RouteSettings& settings) {
  return settings.pacing || settings.alertmanagerPacing;
}

std::vector<server::Route> routeTable(const RouteSettings& settings, chat::TokenCache& keptTokens,
                                      const chat::AlertRendering& rendering, chat::Pacer* pacer) {
  assert(pacer != nullptr || !needsPacer(settings));
  // The same pointer goes to "/wx" and "/alertmanager/wx", so with the setting on both draw on one
  // cache.
  chat::TokenCache* kept = settings.wechatTokenCache ? &keptTokens : nullptr;
  server::Answering how =
      settings.retryStatuses ? server::Answering::statuses : server::Answering::emptyOk;
  // Only the chosen branch is evaluated, so a null pacer is not dereferenced while pacing is off.
  ChatHandlers handlers =
      settings.pacing ? pacedHandlers(how, kept, *pacer) : unpacedHandlers(how, kept);
  const bool paced = settings.pacing;
  std::vector<server::Route> table;
  table.push_back({"/wx", std::move(handlers.wx), "/wx", chat::kWxOutcomes, paced});
  table.push_back({"/wxjqr", std::move(handlers.wxjqr), "/wxjqr", chat::kRobotOutcomes, paced});
  table.push_back(
      {"/dingding", std::move(handlers.dingding), "/dingding", chat::kRobotOutcomes, paced});
  table.push_back({"/feishu", std::move(handlers.feishu), "/feishu", chat::kRobotOutcomes, paced});
  table.push_back({"/mail", answering<mail::handlerMail>(how), "/mail", mail::kMailOutcomes});

  // The Alertmanager routes: their senders retry on 5xx, so they always answer with statuses.
  chat::Pacer* webhookPacer = settings.alertmanagerPacing ? pacer : nullptr;
  // Independent of settings.pacing: with pacing on and pacingAlertmanager off, a pacer was given
  // but these routes get null and are marked as unpaced.
  const bool webhooksPaced = webhookPacer != nullptr;
  // The inner lambda copies the handler and the pacer pointer, as both are locals here that are
  // gone when a request arrives. Its reference to rendering reaches the caller's object and stays
  // valid after routeTable returns.
  auto robotRoute = [&rendering, webhookPacer](auto handler) -> server::Handler {
    return [&rendering, webhookPacer, handler](server::Request request,
                                               core::metrics::AlertMetrics& alert) {
      return handler(rendering, webhookPacer, std::move(request), alert);
    };
  };
  table.push_back({"/alertmanager/dingding", robotRoute(chat::handlerAlertmanagerDingding),
                   "/alertmanager/dingding", chat::kRobotOutcomes, webhooksPaced});
  table.push_back({"/alertmanager/wxjqr", robotRoute(chat::handlerAlertmanagerWxjqr),
                   "/alertmanager/wxjqr", chat::kRobotOutcomes, webhooksPaced});
  table.push_back({"/alertmanager/feishu", robotRoute(chat::handlerAlertmanagerFeishu),
                   "/alertmanager/feishu", chat::kRobotOutcomes, webhooksPaced});
  // Takes the token cache as well, which robotRoute does not pass on.
  server::Handler alertmanagerWx = [&rendering, webhookPacer, kept](
                                       server::Request request,
                                       core::metrics::AlertMetrics& alert) {
    return chat::handlerAlertmanagerWx(rendering, webhookPacer, kept, std::move(request), alert);
  };
  table.push_back({"/alertmanager/wx", std::move(alertmanagerWx), "/alertmanager/wx",
                   chat::kWxOutcomes, webhooksPaced});
  return table;
}

}  // namespace sendMsg
