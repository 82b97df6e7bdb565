#pragma once

#include <cstddef>
#include <memory>

#include "chat/paced_alert.hpp"
#include "chat/records.hpp"
#include "chat/token_cache.hpp"
#include "core/expected.hpp"

// The four chat routes' alerts as the pacer takes them: each alone goes exactly as its route
// sends it without pacing; merged, their texts go as one text under a count line, each checked
// to stay within its JSON string, within the service's size limit (alerts/service.hpp).
namespace chat {

using PacedAlertPtr = std::shared_ptr<const PacedAlert>;

core::Expected<PacedAlertPtr> pacedDingding(DingdingSlice request, std::size_t route);
core::Expected<PacedAlertPtr> pacedWxjqr(WxjqrSlice request, std::size_t route);
core::Expected<PacedAlertPtr> pacedFeishu(FeishuSlice request, std::size_t route);
// `keptTokens` is the WeChat Work token cache when it is on, else null.
core::Expected<PacedAlertPtr> pacedWx(ResDataSlice request, TokenCache* keptTokens,
                                      std::size_t route);

}  // namespace chat
