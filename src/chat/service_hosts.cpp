/*
 * Chooses the base URL of each chat service once, from the environment or a built-in default, and
 * keeps it in a function-local static, which the language initialises safely even when several
 * threads make the first call.
 */
#include "chat/service_hosts.hpp"

#include <cstdlib>

namespace chat {
namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to empty text counts as unset.
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

const std::string& wechatWorkBaseUrl() {
  static const std::string url =
      fromEnvironment("SENDMSG_WECHAT_WORK_URL", "https://qyapi.weixin.qq.com");
  return url;
}

const std::string& dingtalkBaseUrl() {
  static const std::string url =
      fromEnvironment("SENDMSG_DINGTALK_URL", "https://oapi.dingtalk.com");
  return url;
}

const std::string& feishuBaseUrl() {
  static const std::string url = fromEnvironment("SENDMSG_FEISHU_URL", "https://open.feishu.cn");
  return url;
}

}  // namespace chat
