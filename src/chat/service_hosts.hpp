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

// Feishu's open platform, whose robots the Alertmanager route names by their hook id;
// SENDMSG_FEISHU_URL replaces it (also for Lark's, https://open.larksuite.com).
const std::string& feishuBaseUrl();

}  // namespace chat
