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

// Each logs and counts the alert's outcome and returns what `answering` asks for: the empty 200,
// or what became of the alert (see deliveryAnswer; 400 for a body that does not decode).

// The "/wx" route: a WeChat Work application message, with a token call of its own, or tokens
// kept across alerts in `keptTokens` when it is not null (wechatTokenCache=on).
boost::asio::awaitable<server::Answer> handler(server::Answering answering, TokenCache* keptTokens,
                                               server::Request received,
                                               core::metrics::AlertMetrics& alert);
// "/wxjqr": a WeChat Work group robot.
boost::asio::awaitable<server::Answer> handlerWxjqr(server::Answering answering,
                                                    server::Request received,
                                                    core::metrics::AlertMetrics& alert);
// "/dingding": a DingTalk custom robot.
boost::asio::awaitable<server::Answer> handlerDingding(server::Answering answering,
                                                       server::Request received,
                                                       core::metrics::AlertMetrics& alert);
// "/feishu": a Feishu custom robot.
boost::asio::awaitable<server::Answer> handlerFeishu(server::Answering answering,
                                                     server::Request received,
                                                     core::metrics::AlertMetrics& alert);

// A WeChat Work application message: the token call (or a kept token, from `keptTokens` when
// it is not null), then `text` sent with it; a kept token that the service refused is replaced
// and the message sent once more. Logs and counts the alert's outcome ("gettoken error:" and
// kTokenError when no token came). Returns the send call's answer; nothing when a call failed.
boost::asio::awaitable<std::optional<net::HttpAnswer>> sendWechatAppMessage(
    TokenCache* keptTokens, const std::string& corpId, const std::string& secret, std::string text,
    core::metrics::AlertMetrics& alert);

// The cache that "/wx" and "/alertmanager/wx" keep tokens in, for every I/O thread.
TokenCache keptWechatTokens();

}  // namespace chat
