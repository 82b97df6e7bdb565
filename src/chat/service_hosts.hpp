#pragma once

#include <string>

namespace chat {

// Base URLs ("scheme://host[:port]", no trailing slash) of the chat services whose host the
// relay chooses. Each can be replaced through the environment, for tests and benchmarks; read
// once, on first use.

// The WeChat Work server API and its group robots; SENDMSG_WECHAT_WORK_URL replaces it.
const std::string& wechatWorkBaseUrl();

// DingTalk robots; SENDMSG_DINGTALK_URL replaces it.
const std::string& dingtalkBaseUrl();

}  // namespace chat
