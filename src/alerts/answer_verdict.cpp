/*
 * Sorts a service's answer into delivered, retry or refused from its HTTP status and body code.
 */
#include "alerts/answer_verdict.hpp"

#include <algorithm>

namespace alerts {

std::span<const std::int64_t> rateLimitCodes(Service service) {
  static constexpr std::int64_t kDingtalk[] = {130101};
  static constexpr std::int64_t kWechat[] = {45009};
  static constexpr std::int64_t kFeishu[] = {11232, 9499};
  switch (service) {
    case Service::dingtalk:
      return kDingtalk;
    case Service::wechatRobot:
    case Service::wechatApp:
      return kWechat;
    case Service::feishu:
      return kFeishu;
  }
  return {};
}

bool isRateLimitCode(Service service, std::int64_t code) {
  return std::ranges::find(rateLimitCodes(service), code) != rateLimitCodes(service).end();
}

Verdict verdictOf(Service service, unsigned status, std::optional<std::int64_t> code) {
  if (status >= 500 || status == 429) return Verdict::retry;
  // Tested before the 2xx case, since a rate limit can come with a 2xx status: WeChat Work's 45009
  // with HTTP 200 means retry. An absent code never equals 0, so a 200 without one is refused.
  if (code && isRateLimitCode(service, *code)) return Verdict::retry;
  if (status >= 200 && status < 300 && code == 0) return Verdict::delivered;
  return Verdict::refused;
}

}  // namespace alerts
