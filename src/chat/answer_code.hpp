#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/metrics.hpp"

namespace chat {

// The code a chat service's answer holds: WeChat Work and DingTalk answer with a top-level
// "errcode", Feishu with "code"; 0 means delivered. Nothing when the body holds neither.
std::optional<std::int64_t> answerCodeOf(std::string_view answerBody);

// The same, as the metrics count it. Only counted, never logged.
core::metrics::ChatCode chatCodeOf(std::string_view answerBody);

}  // namespace chat
