#pragma once

#include <cstddef>
#include <memory>

#include "chat/paced_alert.hpp"
#include "chat/records.hpp"
#include "chat/token_cache.hpp"
#include "core/expected.hpp"

// The four chat routes' alerts as the pacer takes them: each alone goes exactly as its route
// sends it without pacing; merged, their texts go as one text under a count line, each checked
// to stay within its JSON string.
namespace chat {

// What one message may hold, as each service documents it: a DingTalk robot's text about
// 20,000 bytes; a WeChat Work robot's markdown 4,096 bytes (developer.work.weixin.qq.com/
// document/path/91770); a WeChat Work application's text 2,048 bytes (document/path/90236,
// longer is cut); a Feishu robot's request body 20 KB (open.feishu.cn custom bot usage guide).
inline constexpr std::size_t kDingtalkTextBytes = 20'000;
inline constexpr std::size_t kWechatMarkdownBytes = 4'096;
inline constexpr std::size_t kWechatAppTextBytes = 2'048;
inline constexpr std::size_t kFeishuBodyBytes = 20'000;

using PacedAlertPtr = std::shared_ptr<const PacedAlert>;

core::Expected<PacedAlertPtr> pacedDingding(DingdingSlice request, std::size_t route);
core::Expected<PacedAlertPtr> pacedWxjqr(WxjqrSlice request, std::size_t route);
core::Expected<PacedAlertPtr> pacedFeishu(FeishuSlice request, std::size_t route);
// `keptTokens` is the WeChat Work token cache when it is on, else null.
core::Expected<PacedAlertPtr> pacedWx(ResDataSlice request, TokenCache* keptTokens,
                                      std::size_t route);

}  // namespace chat
