#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace chat {

// What a WeChat Work token call brought back.
struct TokenAnswer {
  // Empty when the answer is not JSON or holds none: the send call then goes out with an empty
  // token for the service to refuse.
  std::string accessToken;
  // "expires_in"; zero when it is absent, not an integer, or not positive.
  std::chrono::seconds lifetime{0};
};

// The token call: POSTs "{}" to the gettoken URL for the corp ID and secret, with the client's
// 5-second limit. An Error is the client's error text; the answer itself is never logged.
boost::asio::awaitable<core::Expected<TokenAnswer>> requestToken(std::string corpId,
                                                                 std::string secret);

// Whether a send answer's "errcode" says that its access token is invalid or has expired
// (40014, 42001, 40001).
bool refusesToken(std::string_view sendAnswer);

}  // namespace chat
