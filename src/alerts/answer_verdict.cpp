#include "alerts/answer_verdict.hpp"

namespace alerts {

bool isRateLimitCode(Service service, std::int64_t code) {
  switch (service) {
    case Service::dingtalk:
      return code == 130101;
    case Service::wechatRobot:
    case Service::wechatApp:
      return code == 45009;
    case Service::feishu:
      return code == 11232 || code == 9499;
  }
  return false;
}

Verdict verdictOf(Service service, unsigned status, std::optional<std::int64_t> code) {
  if (status >= 500 || status == 429) return Verdict::retry;
  if (code && isRateLimitCode(service, *code)) return Verdict::retry;
  if (status >= 200 && status < 300 && code == 0) return Verdict::delivered;
  return Verdict::refused;
}

}  // namespace alerts
