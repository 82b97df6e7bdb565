#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "alerts/text_safety.hpp"

namespace alerts {

enum class Service { dingtalk, wechatRobot, feishu, wechatApp };

// The WeChat Work application takes markdown only in its own client; text reaches everyone.
enum class TextKind { markdown, text };

// Where a message goes, as far as its body is concerned.
struct Target {
  Service service = Service::dingtalk;
  TextKind kind = TextKind::markdown;  // the application's choice; the robots send markdown
  std::string toUser;                  // the application's recipients, "," or "|" between them
  std::int64_t agentId = 0;            // the application's id
};

// The services' limits on one message, from their documentation.
// DingTalk custom robot, "send group messages": a message of at most 20,000 bytes; counted here
// over the whole body, which holds the text.
inline constexpr std::size_t kDingtalkMaxBody = 20000;
// WeChat Work group robot, "robot configuration": markdown content at most 4,096 bytes of UTF-8.
inline constexpr std::size_t kWechatRobotMaxContent = 4096;
// WeChat Work "send application message": text content at most 2,048 bytes (longer is cut),
// markdown content at most 2,048 bytes.
inline constexpr std::size_t kWechatAppMaxContent = 2048;
// Feishu custom robot guide: a request body of at most 20 KB, else code 9499 "Bad Request".
inline constexpr std::size_t kFeishuMaxBody = 20000;
// Left free in a Feishu body for the "timestamp" and "sign" members a signing secret adds (79
// bytes).
inline constexpr std::size_t kFeishuSignatureRoom = 128;

// What a limit counts: the bytes of the whole body, or those of the text once decoded.
struct SizeLimit {
  enum class Counts { body, content } counts;
  std::size_t bytes;
};

SizeLimit sizeLimit(const Target& target);

Flavour flavourOf(const Target& target);

}  // namespace alerts
