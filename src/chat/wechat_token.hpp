#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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

// A token that may be kept: at most this long, and of characters that go into the send URL
// unchanged (letters, digits, "-", ".", "_", "~"). The service documents room for 512 bytes.
inline constexpr std::size_t kMaxKeptTokenBytes = 512;
// A token answer is a small JSON object: what a call for a token to keep reads of one.
inline constexpr std::size_t kMaxKeptTokenAnswerBytes = 16 * 1024;

// The token call for tokens that are kept across alerts: as requestToken, but an answer longer
// than kMaxKeptTokenAnswerBytes, or one whose token could not be kept, fails the call. An
// answer without a token still succeeds, with the empty token.
boost::asio::awaitable<core::Expected<TokenAnswer>> requestTokenToKeep(std::string corpId,
                                                                       std::string secret);

// Whether a send answer's "errcode" says that its access token is invalid or has expired
// (40014, 42001, 40001).
bool refusesToken(std::string_view sendAnswer);

}  // namespace chat
