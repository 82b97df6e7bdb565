#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>

#include "chat/post_json.hpp"
#include "chat/token_cache.hpp"
#include "core/metrics.hpp"
#include "server/decode_request.hpp"
#include "server/route.hpp"

namespace chat {

// "/wx" ends so when its WeChat Work token call failed.
inline constexpr core::metrics::Outcome kTokenError{"token_error", {}, true};

// What an alert can end in on "/wx", and on the robot routes.
inline constexpr std::array<const core::metrics::Outcome*, 4> kWxOutcomes = {
    &kResult, &kSendError, &kTokenError, &server::kParamsError};
inline constexpr std::array<const core::metrics::Outcome*, 3> kRobotOutcomes = {
    &kResult, &kSendError, &server::kParamsError};

// Each answers the empty 200 whatever became of the alert; the outcome is logged and counted.

// The "/wx" route: a WeChat Work application message, with a token call of its own.
boost::asio::awaitable<server::Answer> handler(server::Request received,
                                               core::metrics::AlertMetrics& alert);
// "/wxjqr": a WeChat Work group robot.
boost::asio::awaitable<server::Answer> handlerWxjqr(server::Request received,
                                                    core::metrics::AlertMetrics& alert);
// "/dingding": a DingTalk custom robot.
boost::asio::awaitable<server::Answer> handlerDingding(server::Request received,
                                                       core::metrics::AlertMetrics& alert);
// "/feishu": a Feishu custom robot.
boost::asio::awaitable<server::Answer> handlerFeishu(server::Request received,
                                                     core::metrics::AlertMetrics& alert);

// "/wx" when WeChat Work tokens are kept across alerts (wechatTokenCache=on), in `keptTokens`.
boost::asio::awaitable<server::Answer> handlerWithTokenCache(TokenCache& keptTokens,
                                                             server::Request received,
                                                             core::metrics::AlertMetrics& alert);

// The cache that handlerWithTokenCache keeps tokens in, for every I/O thread.
TokenCache keptWechatTokens();

}  // namespace chat
