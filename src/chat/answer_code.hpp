#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "alerts/service.hpp"
#include "core/metrics.hpp"
#include "net/http_client.hpp"

namespace chat {

// The code a chat service's answer holds: WeChat Work and DingTalk answer with a top-level
// "errcode", Feishu with "code"; 0 means delivered. Nothing when the body holds neither.
std::optional<std::int64_t> answerCodeOf(std::string_view answerBody);

// The same, as the metrics count it. Only counted, never logged.
core::metrics::ChatCode chatCodeOf(std::string_view answerBody);

// Whether the service refused the message for the robot's rate limit, and so did not take it:
// HTTP 429, or the service's rate-limit code (alerts::isRateLimitCode).
bool refusesForRateLimit(alerts::Service service, const net::HttpAnswer& answer);

}  // namespace chat
