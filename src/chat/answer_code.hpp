#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "chat/robot_limits.hpp"
#include "core/metrics.hpp"
#include "net/http_client.hpp"

namespace chat {

// The code a chat service's answer carries: WeChat Work and DingTalk answer with a top-level
// "errcode", Feishu with "code"; 0 means delivered. Nothing when the answer holds neither.
std::optional<std::int64_t> answerCode(std::string_view answerBody);

// What the code says about the delivery. Only counted, never logged.
core::metrics::ChatCode chatCodeOf(std::string_view answerBody);

// Whether the service refused the message for the robot's rate limit, so did not take it:
// DingTalk errcode 130101, WeChat Work errcode 45009, Feishu code 11232 or HTTP 400 with code
// 9499.
bool refusesForRateLimit(RobotService service, const net::HttpAnswer& answer);

}  // namespace chat
