#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/service.hpp"
#include "core/expected.hpp"

// How many messages each chat service takes from one robot, and the budget rule that keeps a
// robot within that (see PACING.md beside this file).
namespace chat {

inline constexpr std::size_t kRobotServices = 4;  // alerts::Service has four

// "DingTalk robot", "WeChat Work robot", "Feishu robot", "WeChat Work application".
std::string_view serviceName(alerts::Service service);

// At most `messages` in any `length` of time, as the service counts: a sliding window.
struct Window {
  std::int64_t messages;
  std::chrono::milliseconds length;
};

struct ServiceLimits {
  std::vector<Window> windows;
  // How long the robot gets nothing after the service answered with its rate-limit code.
  std::chrono::milliseconds pause;
};

// What the services document:
// - DingTalk custom robot (open.dingtalk.com, custom robot access, "call frequency limit"): 20
//   messages a minute; beyond that errcode 130101 and the robot is limited for 10 minutes.
// - WeChat Work group robot (developer.work.weixin.qq.com/document/path/91770, "message
//   frequency limit"): 20 messages a minute; errcode 45009. The API's frequency page
//   (document/path/90312) says a per-minute limit blocks for 60 s.
// - Feishu custom robot (open.feishu.cn, custom bot usage guide): 100 a minute and 5 a second
//   per robot; code 11232, or HTTP 400 with code 9499.
// - WeChat Work application message (document/path/90312, "sending application messages"): each
//   application to one member at most 30 a minute and 1,000 an hour, beyond which messages are
//   dropped without an error; a per-minute limit blocks for 60 s, an hourly one for an hour.
//   Messages of one application are paced together, as if they all went to the same member.
ServiceLimits documentedLimits(alerts::Service service);

// "20/60" or "5/1,100/60": messages per seconds, one window per comma-separated pair. Counts and
// seconds are positive integers (seconds at most a day); at most four windows.
core::Expected<std::vector<Window>> parseWindows(std::string_view text);

// "20 messages per 60 s" or "5 messages per 1 s and 100 per 60 s".
std::string describeWindows(const std::vector<Window>& windows);

// The limits one relay keeps to: each window's count times `share` (rounded down, at least one),
// each length and the pause divided by `timeScale` (tests only; 1 in production).
ServiceLimits relayLimits(const ServiceLimits& limits, double share, double timeScale);

// The budget rule of a robot, in milliseconds: `burst` sends may go at once, then one per
// `interval`. A send at t is allowed when t >= TAT - tolerance; it moves TAT to
// max(TAT, t) + interval, and the call's duration is added when it ends. With
// interval = max over windows of (length + 1 ms) / (messages - burst + 1) and
// tolerance = (burst - 1) * interval, no window sees more than its count.
struct PaceRule {
  std::int64_t burst = 1;
  std::int64_t intervalMs = 0;
  std::int64_t toleranceMs = 0;
  std::int64_t pauseMs = 0;
};

PaceRule paceRule(const ServiceLimits& limits);

}  // namespace chat
