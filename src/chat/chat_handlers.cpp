#include "chat/chat_handlers.hpp"

#include <chrono>
#include <string>

#include "chat/delivery_answer.hpp"
#include "chat/post_json.hpp"
#include "chat/records.hpp"
#include "chat/robot_messages.hpp"
#include "chat/robot_signatures.hpp"
#include "chat/token_cache.hpp"
#include "chat/wechat_token.hpp"
#include "core/alert_bounds.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace chat {
namespace {

// The longest a chat alert's handling takes: /wx with kept tokens makes up to four calls, each
// within the call limit (the token it waits for, the send, and after a refused kept token a new
// token and the resend); the other routes make one or two. With pacing, an alert may wait in front
// of its calls: the pacer caps that wait so that wait and calls stay within the limit too
// (Pacer::waitLimitOf, with each alert's calls in paced_messages.cpp).
constexpr auto kLongestChatAlert = 4 * std::chrono::milliseconds(net::kCallTimeLimitMs);
static_assert(kLongestChatAlert <= core::kAlertLimit);

// Corps whose tokens are kept: far more than one relay serves, and a few hundred kilobytes.
constexpr std::size_t kKeptTokens = 1024;

std::string wxMessageText(const ResDataSlice& request) {
  return wechatAppTextBody(request.UserID, request.AppID, request.Content);
}

}  // namespace

TokenCache keptWechatTokens() {
  return TokenCache(requestTokenToKeep, kKeptTokens,
                    std::chrono::milliseconds(net::kCallTimeLimitMs));
}

boost::asio::awaitable<std::optional<net::HttpAnswer>> sendWechatAppMessage(
    TokenCache* keptTokens, const std::string& corpId, const std::string& secret, std::string text,
    core::metrics::AlertMetrics& alert) {
  if (keptTokens == nullptr) {
    core::Expected<TokenAnswer> token = co_await requestToken(corpId, secret);
    if (!token) {
      core::logLine({"gettoken error:", token.error().text});
      alert.outcome(kTokenError);
      co_return std::nullopt;
    }
    co_return co_await postJson(alert, wechatAppSendUrl(token->accessToken), std::move(text));
  }
  for (bool resent = false;; resent = true) {
    core::Expected<TokenCache::Lease> lease = co_await keptTokens->token(corpId, secret);
    if (!lease) {
      core::logLine({"gettoken error:", lease.error().text});
      alert.outcome(kTokenError);
      co_return std::nullopt;
    }
    std::optional<net::HttpAnswer> answer = co_await sendJson(wechatAppSendUrl(lease->token), text);
    if (!resent && lease->kept && answer && refusesToken(answer->body)) {
      // A kept token that the service no longer takes got the message refused: it is sent once
      // more, with a new token, and the alert's outcome is the resend's.
      core::metrics::count(core::metrics::Counter::keptTokenRefusals);
      keptTokens->drop(corpId, secret, lease->token);
      continue;
    }
    countSent(alert, answer);
    co_return answer;
  }
}

// Caller values go into URLs and message texts exactly as received, with no escaping or
// encoding: kept so because callers (who send texts already escaped) and the services rely on
// those bytes.

boost::asio::awaitable<server::Answer> handler(server::Answering answering, TokenCache* keptTokens,
                                               server::Request received,
                                               core::metrics::AlertMetrics& alert) {
  core::Expected<ResDataSlice> request = server::decodeRequest<ResDataSlice>(received, alert);
  if (!request) co_return server::paramsErrorAnswer(answering, request.error());
  std::optional<net::HttpAnswer> answer = co_await sendWechatAppMessage(
      keptTokens, request->CropID, request->Secret, wxMessageText(*request), alert);
  co_return deliveryAnswer(answering, alerts::Service::wechatApp, answer);
}

boost::asio::awaitable<server::Answer> handlerWxjqr(server::Answering answering,
                                                    server::Request received,
                                                    core::metrics::AlertMetrics& alert) {
  core::Expected<WxjqrSlice> request = server::decodeRequest<WxjqrSlice>(received, alert);
  if (!request) co_return server::paramsErrorAnswer(answering, request.error());
  std::optional<net::HttpAnswer> answer = co_await postJson(
      alert, wechatRobotUrl(request->Access_token), wechatRobotMarkdownBody(request->Content));
  co_return deliveryAnswer(answering, alerts::Service::wechatRobot, answer);
}

boost::asio::awaitable<server::Answer> handlerDingding(server::Answering answering,
                                                       server::Request received,
                                                       core::metrics::AlertMetrics& alert) {
  core::Expected<DingdingSlice> request = server::decodeRequest<DingdingSlice>(received, alert);
  if (!request) co_return server::paramsErrorAnswer(answering, request.error());
  std::string text = dingtalkTextBody(request->Content);
  std::string url = dingtalkRobotUrl(request->Access_token);
  if (!request->Secret.empty()) {
    url += dingtalkSignedQuery(request->Secret, std::chrono::system_clock::now());
  }
  std::optional<net::HttpAnswer> answer = co_await postJson(alert, std::move(url), std::move(text));
  co_return deliveryAnswer(answering, alerts::Service::dingtalk, answer);
}

boost::asio::awaitable<server::Answer> handlerFeishu(server::Answering answering,
                                                     server::Request received,
                                                     core::metrics::AlertMetrics& alert) {
  core::Expected<FeishuSlice> request = server::decodeRequest<FeishuSlice>(received, alert);
  if (!request) co_return server::paramsErrorAnswer(answering, request.error());
  std::string_view content = request->Content;
  std::string text = feishuPostBody(request->Title, {&content, 1});
  if (!request->Secret.empty()) {
    text = feishuSignedBody(text, request->Secret, std::chrono::system_clock::now());
  }
  std::optional<net::HttpAnswer> answer =
      co_await postJson(alert, std::move(request->Webhook), std::move(text));
  co_return deliveryAnswer(answering, alerts::Service::feishu, answer);
}

}  // namespace chat
