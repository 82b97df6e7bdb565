#pragma once

#include <cstddef>
#include <string>

#include "alerts/service.hpp"
#include "core/expected.hpp"
#include "core/query_values.hpp"

namespace chat {

// What an Alertmanager route reads from its query: where its message goes, and the
// credentials to send it. Each error names the key and what is wrong, never the value.

// Each call names the target its message is rendered for.

inline alerts::Target robotTarget(alerts::Service service) {
  alerts::Target target;
  target.service = service;
  return target;
}

// "access_token", and "secret" when the robot signs.
struct DingtalkCall {
  alerts::Target target = robotTarget(alerts::Service::dingtalk);
  std::string accessToken;
  std::string secret;  // empty: unsigned
};
// "access_token": the robot's key.
struct WechatRobotCall {
  alerts::Target target = robotTarget(alerts::Service::wechatRobot);
  std::string key;
};
// "hook": the id at the end of the robot's webhook URL; "secret" when the robot signs.
struct FeishuCall {
  alerts::Target target = robotTarget(alerts::Service::feishu);
  std::string hook;
  std::string secret;
};
// "cropID", "secret", "appID", "userID", and "msgtype=text" for recipients whose client shows
// no markdown.
struct WechatAppCall {
  alerts::Target target;  // the recipients, the application, markdown or text
  std::string corpId;
  std::string secret;
};

// A credential goes into a URL or a signature: at most this long, of the characters a URL
// carries unescaped.
inline constexpr std::size_t kMaxCredentialBytes = 512;
inline constexpr std::size_t kMaxRecipientsBytes = 16 * 1024;

core::Expected<DingtalkCall> dingtalkCall(const core::QueryValues& query);
core::Expected<WechatRobotCall> wechatRobotCall(const core::QueryValues& query);
core::Expected<FeishuCall> feishuCall(const core::QueryValues& query);
core::Expected<WechatAppCall> wechatAppCall(const core::QueryValues& query);

}  // namespace chat
