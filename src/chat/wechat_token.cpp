/*
 * Fetches access tokens with the gettoken call and interprets what the service answers. Both
 * public request functions go through one POST and decode token and lifetime from the same body;
 * they differ in how many bytes they have read and in the checks made before the token is passed
 * on. Failures travel as core::Error values, while a body without a token still counts as an
 * answer. The refusal check is separate: it works on the answer to a later send call.
 */
#include "chat/wechat_token.hpp"

#include <algorithm>

#include "chat/records.hpp"
#include "chat/service_hosts.hpp"
#include "core/record_decoder.hpp"
#include "net/http_client.hpp"

namespace chat {
namespace {

// The body of the WeChat Work token call.
constexpr const char* jsonStrNull = "{}";

// A body that does not decode gives the empty string, just as one without a token does, so callers
// cannot tell the two apart.
std::string accessTokenFrom(std::string_view tokenAnswer) {
  core::Expected<GetTokenSlice> decoded = core::decodeRecord<GetTokenSlice>(tokenAnswer);
  return decoded ? std::move(decoded->Access_token) : std::string();
}

std::chrono::seconds lifetimeFrom(std::string_view tokenAnswer) {
  core::Expected<TokenLifetimeSlice> decoded = core::decodeRecord<TokenLifetimeSlice>(tokenAnswer);
  // Zero stands for every unusable lifetime, so callers have one value to test for.
  if (!decoded || decoded->Expires_in <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(decoded->Expires_in);
}

bool goesIntoUrlUnchanged(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

boost::asio::awaitable<core::Expected<net::HttpAnswer>> tokenCall(std::string corpId,
                                                                  std::string secret,
                                                                  std::size_t keptAnswerBytes) {
  std::string tokenUrl =
      wechatWorkBaseUrl() + "/cgi-bin/gettoken?corpid=" + corpId + "&corpsecret=" + secret;
  co_return co_await net::httpPostJson(std::move(tokenUrl), jsonStrNull, keptAnswerBytes);
}

}  // namespace

boost::asio::awaitable<core::Expected<TokenAnswer>> requestToken(std::string corpId,
                                                                 std::string secret) {
  core::Expected<net::HttpAnswer> answer =
      co_await tokenCall(std::move(corpId), std::move(secret), net::kKeptAnswerBytes);
  if (!answer) co_return answer.error();
  co_return TokenAnswer{accessTokenFrom(answer->body), lifetimeFrom(answer->body)};
}

boost::asio::awaitable<core::Expected<TokenAnswer>> requestTokenToKeep(std::string corpId,
                                                                       std::string secret) {
  // One byte more than an answer may hold tells a longer one.
  core::Expected<net::HttpAnswer> answer =
      co_await tokenCall(std::move(corpId), std::move(secret), kMaxKeptTokenAnswerBytes + 1);
  if (!answer) co_return answer.error();
  // The limit is 16 * 1024 = 16384 and the call keeps up to 16385 bytes: a body of 16384 passes,
  // one of 16385 fails here. Without this test a cut-off body would merely decode as an answer
  // without a token.
  if (answer->body.size() > kMaxKeptTokenAnswerBytes) {
    co_return core::Error{"token answer longer than " + std::to_string(kMaxKeptTokenAnswerBytes) +
                          " bytes"};
  }
  TokenAnswer token{accessTokenFrom(answer->body), lifetimeFrom(answer->body)};
  if (token.accessToken.size() > kMaxKeptTokenBytes) {
    co_return core::Error{"access token in the answer longer than " +
                          std::to_string(kMaxKeptTokenBytes) + " bytes; not used"};
  }
  // all_of holds for an empty range, so an empty token passes and is returned as a success.
  if (!std::all_of(token.accessToken.begin(), token.accessToken.end(), goesIntoUrlUnchanged)) {
    co_return core::Error{
        "access token in the answer holds a character other than letters, digits, \"-\", \".\", "
        "\"_\" and \"~\"; not used"};
  }
  co_return token;
}

bool refusesToken(std::string_view sendAnswer) {
  core::Expected<SendAnswerSlice> decoded = core::decodeRecord<SendAnswerSlice>(sendAnswer);
  // An unreadable answer does not count as a refusal.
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
