#include "chat/wechat_token.hpp"

#include "chat/records.hpp"
#include "chat/service_hosts.hpp"
#include "core/record_decoder.hpp"
#include "net/http_client.hpp"

namespace chat {
namespace {

// The body of the WeChat Work token call.
constexpr const char* jsonStrNull = "{}";

std::string accessTokenFrom(std::string_view tokenAnswer) {
  core::Expected<GetTokenSlice> decoded = core::decodeRecord<GetTokenSlice>(tokenAnswer);
  return decoded ? std::move(decoded->Access_token) : std::string();
}

std::chrono::seconds lifetimeFrom(std::string_view tokenAnswer) {
  core::Expected<TokenLifetimeSlice> decoded = core::decodeRecord<TokenLifetimeSlice>(tokenAnswer);
  if (!decoded || decoded->Expires_in <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(decoded->Expires_in);
}

}  // namespace

boost::asio::awaitable<core::Expected<TokenAnswer>> requestToken(std::string corpId,
                                                                 std::string secret) {
  std::string tokenUrl =
      wechatWorkBaseUrl() + "/cgi-bin/gettoken?corpid=" + corpId + "&corpsecret=" + secret;
  core::Expected<net::HttpAnswer> answer =
      co_await net::httpPostJson(std::move(tokenUrl), jsonStrNull);
  if (!answer) co_return answer.error();
  co_return TokenAnswer{accessTokenFrom(answer->body), lifetimeFrom(answer->body)};
}

bool refusesToken(std::string_view sendAnswer) {
  core::Expected<SendAnswerSlice> decoded = core::decodeRecord<SendAnswerSlice>(sendAnswer);
  if (!decoded) return false;
  switch (decoded->Errcode) {
    case 40001:  // invalid credential
    case 40014:  // invalid access token
    case 42001:  // access token expired
      return true;
    default:
      return false;
  }
}

}  // namespace chat
