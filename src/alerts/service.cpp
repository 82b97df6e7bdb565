/*
 * Picks, by a target's service, the size limit of its message and the markup flavour of its text.
 * Both switches list every enumerator without a default; the returns after them serve only a value
 * outside the enumeration.
 */
#include "alerts/service.hpp"

namespace alerts {

SizeLimit sizeLimit(const Target& target) {
  using Counts = SizeLimit::Counts;
  switch (target.service) {
    case Service::dingtalk:
      return {Counts::body, kDingtalkMaxBody};
    case Service::wechatRobot:
      return {Counts::content, kWechatRobotMaxContent};
    case Service::feishu:
      // 20,000 - 128 = 19,872 bytes, so a body that fills its limit can still be signed.
      return {Counts::body, kFeishuMaxBody - kFeishuSignatureRoom};
    case Service::wechatApp:
      return {Counts::content, kWechatAppMaxContent};
  }
  return {Counts::content, kWechatAppMaxContent};
}

Flavour flavourOf(const Target& target) {
  switch (target.service) {
    case Service::dingtalk:
      return Flavour::dingtalk;
    case Service::wechatRobot:
      return Flavour::wechat;
    case Service::feishu:
      return Flavour::feishu;
    case Service::wechatApp:
      return target.kind == TextKind::text ? Flavour::plain : Flavour::wechat;
  }
  return Flavour::plain;
}

}  // namespace alerts
