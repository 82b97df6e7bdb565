#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "alerts/service.hpp"

namespace alerts {

// What a service's answer to a message means for the sender of the alert.
enum class Verdict {
  delivered,  // the service took the message: 200
  retry,      // trying again can succeed (its 5xx, its rate limit): 503 with Retry-After
  refused,    // refused for good (wrong token, bad signature, keyword filter, any other code): 422
};

// The service's rate-limit codes, from their documentation: DingTalk 130101 ("send too fast");
// WeChat Work 45009 ("api freq out of limit"); Feishu 11232 ("frequency limited") and 9499,
// which its robots answer with HTTP 400 when sent too fast.
std::span<const std::int64_t> rateLimitCodes(Service service);
bool isRateLimitCode(Service service, std::int64_t code);

// The verdict on an answer with HTTP `status` and the "errcode" (DingTalk, WeChat Work) or
// "code" (Feishu) its body holds, if any. Delivered only with a 2xx and code 0; HTTP 429 is a
// rate limit too. Time-outs and connection failures have no answer: they are the caller's to
// retry.
Verdict verdictOf(Service service, unsigned status, std::optional<std::int64_t> code);

}  // namespace alerts
