/*
 * Sends one message body and returns the outcome as a Delivery that several callers can share.
 * deliverJson makes the call and has it logged through deliveryOf; deliverWithToken first gets a
 * token, then sends through deliverJson, so a resend writes a log line of its own.
 */
#include "chat/paced_delivery.hpp"

#include "chat/post_json.hpp"
#include "chat/robot_messages.hpp"
#include "chat/wechat_token.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"

namespace chat {
namespace {

Delivery deliveryOf(core::Expected<net::HttpAnswer> answer) {
  logSendOutcome(answer);
  // Logged above, before the answer is moved out below.
  if (!answer) return Delivery{std::nullopt, answer.error().text, false};
  return Delivery{std::move(*answer), {}, false};
}

}  // namespace

boost::asio::awaitable<Delivery> deliverJson(std::string url, std::string body) {
  co_return deliveryOf(co_await net::httpPostJson(std::move(url), std::move(body)));
}

boost::asio::awaitable<Delivery> deliverWithToken(std::string corpId, std::string secret,
                                                  std::string body, TokenCache* keptTokens) {
  if (keptTokens == nullptr) {
    core::Expected<TokenAnswer> token = co_await requestToken(corpId, secret);
    if (!token) {
      core::logLine({"gettoken error:", token.error().text});
      co_return Delivery{std::nullopt, token.error().text, true};
    }
    co_return co_await deliverJson(wechatAppSendUrl(token->accessToken), std::move(body));
  }
  for (bool resent = false;; resent = true) {
    core::Expected<TokenCache::Lease> lease = co_await keptTokens->token(corpId, secret);
    if (!lease) {
      core::logLine({"gettoken error:", lease.error().text});
      co_return Delivery{std::nullopt, lease.error().text, true};
    }
    // `body` is copied here, not moved, because a second pass may have to send it again.
    Delivery delivery = co_await deliverJson(wechatAppSendUrl(lease->token), body);
    // Only a first send with a kept token that the service refused goes round again, so the loop
    // makes two sends at most.
    if (resent || !lease->kept || !delivery.answer || !refusesToken(delivery.answer->body)) {
      co_return delivery;
    }
    core::metrics::count(core::metrics::Counter::keptTokenRefusals);
    // Without this the next pass could be given the refused token again.
    keptTokens->drop(corpId, secret, lease->token);
  }
}

// Must follow the calls deliverWithToken makes: up to two passes of token and send with kept
// tokens, a single pass without.
std::chrono::milliseconds longestTokenDelivery(const TokenCache* keptTokens) {
  return (keptTokens != nullptr ? 4 : 2) * kPacedCall;
}

}  // namespace chat
