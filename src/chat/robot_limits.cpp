/*
 * Holds the message limits of the chat services and turns them into the numbers a pacer works
 * with. Limits come from documentedLimits or, as text, from parseWindows; relayLimits reduces them
 * to one relay's share, and paceRule folds all windows into a single burst, interval and
 * tolerance. The functions keep no state, and parse errors come back as values.
 */
#include "chat/robot_limits.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace chat {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::size_t kMostWindows = 4;
constexpr std::int64_t kLongestWindowSeconds = 24 * 60 * 60;

// Rounds up, for a of at least 0 and b above 0: 5 and 4 give 2.
std::int64_t ceilDivide(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

core::Expected<std::int64_t> positive(std::string_view digits, std::string_view what) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so comparing end with the end of the
  // text refuses "20x". A number too large for 64 bits arrives here as an error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value <= 0) {
    return core::Error{std::string(what) + " \"" + std::string(digits) +
                       "\" is not a positive integer"};
  }
  return value;
}

}  // namespace

std::string_view serviceName(alerts::Service service) {
  switch (service) {
    case alerts::Service::dingtalk:
      return "DingTalk robot";
    case alerts::Service::wechatRobot:
      return "WeChat Work robot";
    case alerts::Service::feishu:
      return "Feishu robot";
    case alerts::Service::wechatApp:
      return "WeChat Work application";
  }
  return "robot";
}

ServiceLimits documentedLimits(alerts::Service service) {
  switch (service) {
    case alerts::Service::dingtalk:
      return {{{20, minutes(1)}}, minutes(10)};
    case alerts::Service::wechatRobot:
      return {{{20, minutes(1)}}, minutes(1)};
    case alerts::Service::feishu:
      return {{{5, seconds(1)}, {100, minutes(1)}}, minutes(1)};
    case alerts::Service::wechatApp:
      return {{{30, minutes(1)}, {1000, std::chrono::hours(1)}}, minutes(1)};
  }
  return {};
}

core::Expected<std::vector<Window>> parseWindows(std::string_view text) {
  std::vector<Window> windows;
  while (true) {
    std::size_t comma = text.find(',');
    // Without a comma, substr takes all that is left. A trailing comma, as in "20/60,", leaves an
    // empty last pair, which is refused because it has no slash.
    std::string_view pair = text.substr(0, comma);
    std::size_t slash = pair.find('/');
    if (slash == std::string_view::npos) {
      return core::Error{"\"" + std::string(pair) + "\" is not messages/seconds"};
    }
    core::Expected<std::int64_t> messages = positive(pair.substr(0, slash), "messages");
    if (!messages) return messages.error();
    core::Expected<std::int64_t> length = positive(pair.substr(slash + 1), "seconds");
    if (!length) return length.error();
    // Checked while still in seconds, so the conversion to milliseconds below cannot overflow.
    if (*length > kLongestWindowSeconds) {
      return core::Error{"a window of " + std::to_string(*length) + " s is longer than a day"};
    }
    windows.push_back({*messages, seconds(*length)});
    if (windows.size() > kMostWindows) return core::Error{"more than four windows"};
    if (comma == std::string_view::npos) return windows;
    text.remove_prefix(comma + 1);
  }
}

std::string describeWindows(const std::vector<Window>& windows) {
  std::string text;
  for (const Window& window : windows) {
    if (!text.empty()) text += " and ";
    text += std::to_string(window.messages);
    // Compares addresses rather than values, so that only the first window carries the word even
    // when two windows are equal.
    if (&window == &windows.front()) text += " messages";
    auto ms = window.length.count();
    text +=
        " per " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  return text;
}

ServiceLimits relayLimits(const ServiceLimits& limits, double share, double timeScale) {
  auto scaled = [timeScale](milliseconds length) {
    return milliseconds(std::max<std::int64_t>(
        1,
        static_cast<std::int64_t>(std::llround(static_cast<double>(length.count()) / timeScale))));
  };
  // With share 0.5 and timeScale 60, 5 messages per 60 s become 2 per 1,000 ms. Lengths and pause
  // are rounded to the nearest millisecond and kept at 1 or more.
  ServiceLimits out{{}, scaled(limits.pause)};
  for (const Window& window : limits.windows) {
    auto messages =
        static_cast<std::int64_t>(std::floor(static_cast<double>(window.messages) * share));
    out.windows.push_back({std::max<std::int64_t>(1, messages), scaled(window.length)});
  }
  return out;
}

PaceRule paceRule(const ServiceLimits& limits) {
  PaceRule rule;
  rule.pauseMs = limits.pause.count();
  // Without windows the rule keeps interval and tolerance 0, and front() below would have nothing
  // to refer to.
  if (limits.windows.empty()) return rule;
  std::int64_t fewest = limits.windows.front().messages;
  for (const Window& window : limits.windows) fewest = std::min(fewest, window.messages);
  // A quarter of the smallest window may go at once: a few alerts together go unmerged, and the
  // steady rate loses only that quarter.
  rule.burst = ceilDivide(fewest, 4);
  // The burst never exceeds the smallest count, so for counts of at least 1 the divisor is at
  // least 1. For 20 per 60 s the burst is 5, the interval 60,001 / 16 rounded up, 3,751 ms, and
  // the tolerance 15,004 ms. For 5 per 1 s and 100 per 60 s the burst is 2; the windows ask for
  // 251 and 607 ms, and the longer interval wins because it satisfies both.
  for (const Window& window : limits.windows) {
    rule.intervalMs = std::max(
        rule.intervalMs, ceilDivide(window.length.count() + 1, window.messages - rule.burst + 1));
  }
  rule.toleranceMs = (rule.burst - 1) * rule.intervalMs;
  return rule;
}

}  // namespace chat
