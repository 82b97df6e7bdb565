#include "chat/chat_handlers.hpp"

#include <chrono>
#include <string>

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

// Caller values go into URLs and message texts exactly as received, with no escaping or
// encoding: kept so because callers (who send texts already escaped) and the services rely on
// those bytes.

boost::asio::awaitable<server::Answer> handler(server::Request received,
                                               core::metrics::AlertMetrics& alert) {
  core::Expected<ResDataSlice> request = server::decodeRequest<ResDataSlice>(received, alert);
  if (!request) co_return server::Answer{};
  core::Expected<TokenAnswer> token = co_await requestToken(request->CropID, request->Secret);
  if (!token) {
    core::logLine({"gettoken error:", token.error().text});
    alert.outcome(kTokenError);
    co_return server::Answer{};
  }
  co_await postJson(alert, wechatAppSendUrl(token->accessToken), wxMessageText(*request));
  co_return server::Answer{};
}

boost::asio::awaitable<server::Answer> handlerWithTokenCache(TokenCache& keptTokens,
                                                             server::Request received,
                                                             core::metrics::AlertMetrics& alert) {
  core::Expected<ResDataSlice> request = server::decodeRequest<ResDataSlice>(received, alert);
  if (!request) co_return server::Answer{};
  std::string text = wxMessageText(*request);
  for (bool resent = false;; resent = true) {
    core::Expected<TokenCache::Lease> lease =
        co_await keptTokens.token(request->CropID, request->Secret);
    if (!lease) {
      core::logLine({"gettoken error:", lease.error().text});
      alert.outcome(kTokenError);
      co_return server::Answer{};
    }
    std::optional<std::string> answer = co_await sendJson(wechatAppSendUrl(lease->token), text);
    if (!resent && lease->kept && answer && refusesToken(*answer)) {
      // A kept token that the service no longer takes got the message refused: it is sent once
      // more, with a new token, and the alert's outcome is the resend's.
      core::metrics::count(core::metrics::Counter::keptTokenRefusals);
      keptTokens.drop(request->CropID, request->Secret, lease->token);
      continue;
    }
    countSent(alert, answer);
    co_return server::Answer{};
  }
}

boost::asio::awaitable<server::Answer> handlerWxjqr(server::Request received,
                                                    core::metrics::AlertMetrics& alert) {
  core::Expected<WxjqrSlice> request = server::decodeRequest<WxjqrSlice>(received, alert);
  if (!request) co_return server::Answer{};
  co_await postJson(alert, wechatRobotUrl(request->Access_token),
                    wechatRobotMarkdownBody(request->Content));
  co_return server::Answer{};
}

boost::asio::awaitable<server::Answer> handlerDingding(server::Request received,
                                                       core::metrics::AlertMetrics& alert) {
  core::Expected<DingdingSlice> request = server::decodeRequest<DingdingSlice>(received, alert);
  if (!request) co_return server::Answer{};
  std::string text = dingtalkTextBody(request->Content);
  std::string url = dingtalkRobotUrl(request->Access_token);
  if (!request->Secret.empty()) {
    url += dingtalkSignedQuery(request->Secret, std::chrono::system_clock::now());
  }
  co_await postJson(alert, std::move(url), std::move(text));
  co_return server::Answer{};
}

boost::asio::awaitable<server::Answer> handlerFeishu(server::Request received,
                                                     core::metrics::AlertMetrics& alert) {
  core::Expected<FeishuSlice> request = server::decodeRequest<FeishuSlice>(received, alert);
  if (!request) co_return server::Answer{};
  std::string_view content = request->Content;
  std::string text = feishuPostBody(request->Title, {&content, 1});
  if (!request->Secret.empty()) {
    text = feishuSignedBody(text, request->Secret, std::chrono::system_clock::now());
  }
  co_await postJson(alert, std::move(request->Webhook), std::move(text));
  co_return server::Answer{};
}

}  // namespace chat
