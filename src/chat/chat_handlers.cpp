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

TokenCache& keptWechatTokens() {
  static TokenCache cache(requestTokenToKeep, kKeptTokens,
                          std::chrono::milliseconds(net::kCallTimeLimitMs));
  return cache;
}

// Caller values go into URLs and message texts exactly as received: no escaping, no encoding.

boost::asio::awaitable<void> handler(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::wx);
  std::optional<ResDataSlice> request = core::decodeRequest<ResDataSlice>(body, alert);
  if (!request) co_return;
  core::Expected<TokenAnswer> token = co_await requestToken(request->CropID, request->Secret);
  if (!token) {
    core::logLine({"gettoken error:", token.error().text});
    alert.outcome(core::metrics::Outcome::tokenError);
    co_return;
  }
  co_await postJson(alert, wechatAppSendUrl(token->accessToken), wxMessageText(*request));
}

boost::asio::awaitable<void> handlerWithTokenCache(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::wx);
  std::optional<ResDataSlice> request = core::decodeRequest<ResDataSlice>(body, alert);
  if (!request) co_return;
  std::string text = wxMessageText(*request);
  TokenCache& cache = keptWechatTokens();
  for (bool resent = false;; resent = true) {
    core::Expected<TokenCache::Lease> lease =
        co_await cache.token(request->CropID, request->Secret);
    if (!lease) {
      core::logLine({"gettoken error:", lease.error().text});
      alert.outcome(core::metrics::Outcome::tokenError);
      co_return;
    }
    std::optional<std::string> answer = co_await sendJson(wechatAppSendUrl(lease->token), text);
    if (!resent && lease->kept && answer && refusesToken(*answer)) {
      // A kept token that the service no longer takes got the message refused: it is sent once
      // more, with a new token, and the alert's outcome is the resend's.
      core::metrics::count(core::metrics::Counter::keptTokenRefusals);
      cache.drop(request->CropID, request->Secret, lease->token);
      continue;
    }
    countSent(alert, answer);
    co_return;
  }
}

boost::asio::awaitable<void> handlerWxjqr(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::wxjqr);
  std::optional<WxjqrSlice> request = core::decodeRequest<WxjqrSlice>(body, alert);
  if (!request) co_return;
  co_await postJson(alert, wechatRobotUrl(request->Access_token),
                    wechatRobotMarkdownBody(request->Content));
}

boost::asio::awaitable<void> handlerDingding(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::dingding);
  std::optional<DingdingSlice> request = core::decodeRequest<DingdingSlice>(body, alert);
  if (!request) co_return;
  std::string text = dingtalkTextBody(request->Content);
  std::string url = dingtalkRobotUrl(request->Access_token);
  if (!request->Secret.empty()) {
    url += dingtalkSignedQuery(request->Secret, std::chrono::system_clock::now());
  }
  co_await postJson(alert, std::move(url), std::move(text));
}

boost::asio::awaitable<void> handlerFeishu(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::feishu);
  std::optional<FeishuSlice> request = core::decodeRequest<FeishuSlice>(body, alert);
  if (!request) co_return;
  std::string_view content = request->Content;
  std::string text = feishuPostBody(request->Title, {&content, 1});
  if (!request->Secret.empty()) {
    text = feishuSignedBody(text, request->Secret, std::chrono::system_clock::now());
  }
  co_await postJson(alert, std::move(request->Webhook), std::move(text));
}

}  // namespace chat
