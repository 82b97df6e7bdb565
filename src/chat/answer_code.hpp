#pragma once

#include <string_view>

#include "core/metrics.hpp"

namespace chat {

// What a chat service's answer says about the delivery: WeChat Work and DingTalk answer with a
// top-level "errcode", Feishu with "code"; 0 means delivered. Only counted, never logged.
core::metrics::ChatCode chatCodeOf(std::string_view answerBody);

}  // namespace chat
