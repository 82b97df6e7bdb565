#include "chat/chat_handlers.hpp"

#include <algorithm>
#include <string>

#include "chat/post_json.hpp"
#include "chat/records.hpp"
#include "chat/service_hosts.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace chat {
namespace {

// The body of the WeChat Work token call.
constexpr const char* jsonStrNull = "{}";

// The token from a token answer; empty when the answer is not JSON or holds none, and the send
// call then goes out with an empty token for the service to refuse.
std::string accessTokenFrom(const std::string& tokenAnswer) {
  core::Expected<GetTokenSlice> decoded = core::decodeRecord<GetTokenSlice>(tokenAnswer);
  return decoded ? std::move(decoded->Access_token) : std::string();
}

}  // namespace

// Caller values go into URLs and message texts exactly as received: no escaping, no encoding.

boost::asio::awaitable<void> handler(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::wx);
  std::optional<ResDataSlice> request = core::decodeRequest<ResDataSlice>(body, alert);
  if (!request) co_return;

  std::string tokenUrl = wechatWorkBaseUrl() + "/cgi-bin/gettoken?corpid=" + request->CropID +
                         "&corpsecret=" + request->Secret;
  core::Expected<net::HttpAnswer> tokenAnswer = co_await net::httpPostJson(tokenUrl, jsonStrNull);
  if (!tokenAnswer) {
    core::logLine({"gettoken error:", tokenAnswer.error().text});
    alert.outcome(core::metrics::Outcome::tokenError);
    co_return;
  }
  std::string sendUrl = wechatWorkBaseUrl() +
                        "/cgi-bin/message/send?access_token=" + accessTokenFrom(tokenAnswer->body);

  std::string userIds = request->UserID;
  std::replace(userIds.begin(), userIds.end(), ',', '|');
  std::string text = R"({"touser":")" + userIds + R"(","msgtype":"text","agentid":)" +
                     std::to_string(request->AppID) + R"(,"text":{"content":")" + request->Content +
                     R"("},"safe":0})";
  co_await postJson(alert, std::move(sendUrl), std::move(text));
}

boost::asio::awaitable<void> handlerWxjqr(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::wxjqr);
  std::optional<DingdingSlice> request = core::decodeRequest<DingdingSlice>(body, alert);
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
  co_await postJson(alert, dingtalkBaseUrl() + "/robot/send?access_token=" + request->Access_token,
                    std::move(text));
}

boost::asio::awaitable<void> handlerFeishu(std::string_view body) {
  core::metrics::AlertMetrics alert(core::metrics::Route::feishu);
  std::optional<FeishuSlice> request = core::decodeRequest<FeishuSlice>(body, alert);
  if (!request) co_return;
  std::string text = R"({"msg_type":"post","content":{"post":{"zh_cn":{"title":")" +
                     request->Title + R"(","content":[[{"tag":"text","text":")" + request->Content +
                     R"("}]]}}}})";
  co_await postJson(alert, std::move(request->Webhook), std::move(text));
}

}  // namespace chat
