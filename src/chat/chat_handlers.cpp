#include "chat/chat_handlers.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "chat/post_json.hpp"
#include "chat/records.hpp"
#include "chat/robot_signatures.hpp"
#include "chat/service_hosts.hpp"
#include "chat/token_cache.hpp"
#include "chat/wechat_token.hpp"
#include "core/alert_bounds.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace chat {
namespace {

// The longest a chat alert's handling takes: /wx with kept tokens makes up to four calls, each
// within the call limit (the token it waits for, the send, and after a refused kept token a new
// token and the resend); the other routes make one or two. A wait in front of the calls is to be
// counted here too.
constexpr auto kLongestChatAlert = 4 * std::chrono::milliseconds(net::kCallTimeLimitMs);
static_assert(kLongestChatAlert <= core::kAlertLimit);

// Corps whose tokens are kept: far more than one relay serves, and a few hundred kilobytes.
constexpr std::size_t kKeptTokens = 1024;

TokenCache& keptTokens() {
  static TokenCache cache(requestTokenToKeep, kKeptTokens,
                          std::chrono::milliseconds(net::kCallTimeLimitMs));
  return cache;
}

std::string wxSendUrl(const std::string& token) {
  return wechatWorkBaseUrl() + "/cgi-bin/message/send?access_token=" + token;
}

std::string wxMessageText(const ResDataSlice& request) {
  std::string userIds = request.UserID;
  std::replace(userIds.begin(), userIds.end(), ',', '|');
  return R"({"touser":")" + userIds + R"(","msgtype":"text","agentid":)" +
         std::to_string(request.AppID) + R"(,"text":{"content":")" + request.Content +
         R"("},"safe":0})";
}

}  // namespace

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
  co_await postJson(alert, wxSendUrl(token->accessToken), wxMessageText(*request));
}

boost::asio::awaitable<void> handlerWithTokenCache(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::wx);
  std::optional<ResDataSlice> request = core::decodeRequest<ResDataSlice>(body, alert);
  if (!request) co_return;
  std::string text = wxMessageText(*request);
  TokenCache& cache = keptTokens();
  for (bool resent = false;; resent = true) {
    core::Expected<TokenCache::Lease> lease =
        co_await cache.token(request->CropID, request->Secret);
    if (!lease) {
      core::logLine({"gettoken error:", lease.error().text});
      alert.outcome(core::metrics::Outcome::tokenError);
      co_return;
    }
    std::optional<std::string> answer = co_await sendJson(wxSendUrl(lease->token), text);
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
  // Not valid JSON (a text for the list, a comma before the last brace), and sent exactly so.
  std::string text = R"({"msgtype": "markdown","markdown": {"content": ")" + request->Content +
                     R"(","mentioned_list":"@all"},})";
  co_await postJson(alert,
                    wechatWorkBaseUrl() + "/cgi-bin/webhook/send?key=" + request->Access_token,
                    std::move(text));
}

boost::asio::awaitable<void> handlerDingding(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::dingding);
  std::optional<DingdingSlice> request = core::decodeRequest<DingdingSlice>(body, alert);
  if (!request) co_return;
  std::string text = R"({"msgtype":"text","at":{"isAtAll":true},"text":{"content":")" +
                     request->Content + R"("}})";
  std::string url = dingtalkBaseUrl() + "/robot/send?access_token=" + request->Access_token;
  if (!request->Secret.empty()) {
    url += dingtalkSignedQuery(request->Secret, std::chrono::system_clock::now());
  }
  co_await postJson(alert, std::move(url), std::move(text));
}

boost::asio::awaitable<void> handlerFeishu(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::feishu);
  std::optional<FeishuSlice> request = core::decodeRequest<FeishuSlice>(body, alert);
  if (!request) co_return;
  std::string text = R"({"msg_type":"post","content":{"post":{"zh_cn":{"title":")" +
                     request->Title + R"(","content":[[{"tag":"text","text":")" + request->Content +
                     R"("}]]}}}})";
  if (!request->Secret.empty()) {
    text = feishuSignedBody(text, request->Secret, std::chrono::system_clock::now());
  }
  co_await postJson(alert, std::move(request->Webhook), std::move(text));
}

}  // namespace chat
