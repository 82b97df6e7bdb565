#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "chat/paced_alert.hpp"
#include "chat/token_cache.hpp"
#include "net/http_client.hpp"

// How paced alerts send their messages: as the unpaced routes send them, with the same log
// lines, the outcome kept for every caller whose alert the message carried.
namespace chat {

inline constexpr std::chrono::milliseconds kPacedCall{net::kCallTimeLimitMs};

// Posts the body as JSON and logs the outcome ("message send result:" / "message send error:").
boost::asio::awaitable<Delivery> deliverJson(std::string url, std::string body);

// Sends a WeChat Work application message with a token for the corp: a kept one when
// `keptTokens` is not null (one the service no longer takes got the message refused, so it goes
// once more with a new token, the refusal counted apart), else a new one.
boost::asio::awaitable<Delivery> deliverWithToken(std::string corpId, std::string secret,
                                                  std::string body, TokenCache* keptTokens);
// The longest that takes: the token (or the kept token it waits for) and the send; with kept
// tokens, after a refused one, a new token and the resend.
std::chrono::milliseconds longestTokenDelivery(const TokenCache* keptTokens);

}  // namespace chat
