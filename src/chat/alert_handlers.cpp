/*
 * Answers the four Alertmanager routes, each of which renders a message from a request and sends
 * it to one chat service. prepare does the checks of the input before anything is sent, and its
 * error goes out through reportParamsError. With a pacer, the webhook and the call are handed over
 * to it; with a null one, the handler posts the message itself and turns the reply into an answer.
 * The handlers are coroutines: what they take by reference or pointer must outlive them, while the
 * request is held by value.
 */
#include "chat/alert_handlers.hpp"

#include <chrono>
#include <string>

#include "alerts/alert_message.hpp"
#include "chat/alert_calls.hpp"
#include "chat/delivery_answer.hpp"
#include "chat/paced_handlers.hpp"
#include "chat/paced_webhooks.hpp"
#include "chat/post_json.hpp"
#include "chat/robot_messages.hpp"
#include "chat/robot_signatures.hpp"
#include "core/query_values.hpp"
#include "server/decode_request.hpp"

namespace chat {
namespace {

// What an Alertmanager route has read before it sends: its call's credentials and the webhook
// with its message.
template <class Call>
struct Prepared {
  Call call;
  alerts::RenderedWebhook webhook;
};

// The body, the query and the rendering, in that order of checks; the error is for the 400.
template <class Call>
core::Expected<Prepared<Call>> prepare(const AlertRendering& rendering,
                                       const server::Request& received,
                                       core::Expected<Call> (*readCall)(const core::QueryValues&)) {
  // The first failure wins, so a bad body hides a bad query. Call is deduced from readCall, which
  // ties the type of the credentials to the route.
  if (!received.body) return received.body.error();
  core::Expected<core::QueryValues> query = core::parseQuery(received.query);
  if (!query) return query.error();
  core::Expected<Call> call = readCall(*query);
  if (!call) return call.error();
  // Rendering comes after the call is read because it needs the call's target, and the call is
  // moved from only once that is done.
  core::Expected<alerts::RenderedWebhook> webhook =
      alerts::renderWebhook(*received.body, call->target, core::queryValue(*query, "at"),
                            core::queryValue(*query, "tpl"), rendering.zone, rendering.templates);
  if (!webhook) return webhook.error();
  return Prepared<Call>{std::move(*call), std::move(*webhook)};
}

// Through the pacer: the Alertmanager routes always answer with statuses.
boost::asio::awaitable<server::Answer> paced(Pacer& pacer, alerts::Service service,
                                             core::Expected<PacedWebhookPtr> webhook,
                                             core::metrics::AlertMetrics& alert) {
  // Not a coroutine itself: it passes on the awaitable of sendPaced, which the handlers await at
  // once. An error in webhook is not looked at here but goes along.
  return sendPaced(pacer, server::Answering::statuses, service, std::move(webhook), alert);
}

}  // namespace

boost::asio::awaitable<server::Answer> handlerAlertmanagerDingding(
    const AlertRendering& rendering, Pacer* pacer, server::Request received,
    core::metrics::AlertMetrics& alert) {
  auto prepared = prepare(rendering, received, dingtalkCall);
  if (!prepared) co_return server::reportParamsError(prepared.error(), alert);
  // This branch has to return, as it moves the webhook and the call out of prepared and the direct
  // path below needs both. Nothing is signed here; the call takes its secret along.
  if (pacer != nullptr) {
    co_return co_await paced(
        *pacer, alerts::Service::dingtalk,
        pacedDingtalkWebhook(std::move(prepared->webhook), std::move(prepared->call), rendering,
                             alert.route()),
        alert);
  }
  std::string url = dingtalkRobotUrl(prepared->call.accessToken);
  // The signature depends on the time, so it is made just before the post. It is appended to the
  // URL and leaves the message as rendered; an empty secret leaves the URL unsigned.
  if (!prepared->call.secret.empty()) {
    url += dingtalkSignedQuery(prepared->call.secret, std::chrono::system_clock::now());
  }
  std::optional<net::HttpAnswer> answer =
      co_await postJson(alert, std::move(url), std::move(prepared->webhook.message));
  co_return deliveryAnswer(alerts::Service::dingtalk, answer);
}

boost::asio::awaitable<server::Answer> handlerAlertmanagerWxjqr(
    const AlertRendering& rendering, Pacer* pacer, server::Request received,
    core::metrics::AlertMetrics& alert) {
  auto prepared = prepare(rendering, received, wechatRobotCall);
  if (!prepared) co_return server::reportParamsError(prepared.error(), alert);
  if (pacer != nullptr) {
    co_return co_await paced(
        *pacer, alerts::Service::wechatRobot,
        pacedWechatRobotWebhook(std::move(prepared->webhook), std::move(prepared->call), rendering,
                                alert.route()),
        alert);
  }
  // The key is this robot's only credential, so no signing step comes before the post.
  std::optional<net::HttpAnswer> answer = co_await postJson(
      alert, wechatRobotUrl(prepared->call.key), std::move(prepared->webhook.message));
  co_return deliveryAnswer(alerts::Service::wechatRobot, answer);
}

boost::asio::awaitable<server::Answer> handlerAlertmanagerFeishu(
    const AlertRendering& rendering, Pacer* pacer, server::Request received,
    core::metrics::AlertMetrics& alert) {
  auto prepared = prepare(rendering, received, feishuCall);
  if (!prepared) co_return server::reportParamsError(prepared.error(), alert);
  if (pacer != nullptr) {
    co_return co_await paced(
        *pacer, alerts::Service::feishu,
        pacedFeishuWebhook(std::move(prepared->webhook), std::move(prepared->call), rendering,
                           alert.route()),
        alert);
  }
  std::string body = std::move(prepared->webhook.message);
  // Here the signature goes into the body, not the URL, so the message is replaced by a signed
  // one. Without a secret it is sent as rendered.
  if (!prepared->call.secret.empty()) {
    body = feishuSignedBody(body, prepared->call.secret, std::chrono::system_clock::now());
  }
  std::optional<net::HttpAnswer> answer =
      co_await postJson(alert, feishuRobotUrl(prepared->call.hook), std::move(body));
  co_return deliveryAnswer(alerts::Service::feishu, answer);
}

boost::asio::awaitable<server::Answer> handlerAlertmanagerWx(const AlertRendering& rendering,
                                                             Pacer* pacer, TokenCache* keptTokens,
                                                             server::Request received,
                                                             core::metrics::AlertMetrics& alert) {
  auto prepared = prepare(rendering, received, wechatAppCall);
  if (!prepared) co_return server::reportParamsError(prepared.error(), alert);
  // Both paths get keptTokens as it came in, so either way of sending works with the same cache.
  if (pacer != nullptr) {
    co_return co_await paced(
        *pacer, alerts::Service::wechatApp,
        pacedWechatAppWebhook(std::move(prepared->webhook), std::move(prepared->call), keptTokens,
                              rendering, alert.route()),
        alert);
  }
  // corpId and secret are passed without a move; prepared lives in this coroutine's frame, so they
  // stay valid until the send is done.
  std::optional<net::HttpAnswer> answer =
      co_await sendWechatAppMessage(keptTokens, prepared->call.corpId, prepared->call.secret,
                                    std::move(prepared->webhook.message), alert);
  co_return deliveryAnswer(alerts::Service::wechatApp, answer);
}

}  // namespace chat
