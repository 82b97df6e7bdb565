/*
 * Builds the pacer's settings by starting from the defaults of chat::PaceSettings and replacing
 * those whose key is present and passes its range check. The wait, the counts and the share are
 * read first, then each service's windows and pause, because the share goes into every service's
 * limits. The first bad value ends the work with an error that names its key.
 */
#include "sendMsg/pacing_settings.hpp"

#include <charconv>
#include <string>

#include "core/alert_bounds.hpp"
#include "net/http_client.hpp"

namespace sendMsg {
namespace {

// A robot's call after the wait stays within every alert's limit (the pacer shortens the wait
// further for an alert that makes more calls).
constexpr std::int64_t kLongestWait =
    std::chrono::duration_cast<std::chrono::seconds>(core::kAlertLimit).count() -
    net::kCallTimeLimitMs / 1000;
// 1 << 30 is 1,073,741,824 bytes (1 GiB), the upper bound for both byte settings.
constexpr std::int64_t kMostBytes = std::int64_t{1} << 30;

struct ServiceKeys {
  alerts::Service service;
  std::string_view windows;
  std::string_view pause;
};

// paceSettings visits only the services listed here: one without a row would keep its default
// limits, with neither share nor test scale applied.
constexpr ServiceKeys kServiceKeys[] = {
    {alerts::Service::dingtalk, "pacingDingtalk", "pacingDingtalkPause"},
    {alerts::Service::wechatRobot, "pacingWechatRobot", "pacingWechatRobotPause"},
    {alerts::Service::feishu, "pacingFeishu", "pacingFeishuPause"},
    {alerts::Service::wechatApp, "pacingWechatApp", "pacingWechatAppPause"},
};

core::Error bad(std::string_view key, const std::string& value, std::string_view why) {
  return core::Error{std::string(key) + ": \"" + value + "\" " + std::string(why)};
}

// The integer under `key`, from `least` to `most`; `value` stays when the key is absent.
core::Status readInteger(const Properties& properties, std::string_view key, std::int64_t least,
                         std::int64_t most, std::int64_t& value) {
  auto found = properties.find(key);
  if (found == properties.end()) return {};
  const std::string& text = found->second;
  std::int64_t read = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  // from_chars stops at the first character it cannot use, so the comparison with the end is what
  // refuses "40s". Numbers too large for 64 bits are caught by `error`.
  if (error != std::errc() || end != text.data() + text.size() || read < least || read > most) {
    return bad(key, text,
               "is not an integer from " + std::to_string(least) + " to " + std::to_string(most));
  }
  value = read;
  return {};
}

template <class Number>
core::Status readCount(const Properties& properties, std::string_view key, std::int64_t most,
                       Number& value) {
  // Starts from the current value, so when the key is absent or its value is bad, the same number
  // is cast back and the setting stays as it was.
  auto read = static_cast<std::int64_t>(value);
  core::Status status = readInteger(properties, key, 1, most, read);
  value = static_cast<Number>(read);
  return status;
}

core::Status readShare(const Properties& properties, double& share) {
  auto found = properties.find("pacingShare");
  if (found == properties.end()) return {};
  const std::string& text = found->second;
  double read = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  // Written as a negated "in range" test so that "nan", which from_chars accepts, is refused:
  // every comparison with it is false.
  if (error != std::errc() || end != text.data() + text.size() || !(read > 0 && read <= 1)) {
    return bad("pacingShare", text, "is not a share above 0 and at most 1");
  }
  share = read;
  return {};
}

core::Status readLimits(const Properties& properties, const ServiceKeys& keys,
                        chat::ServiceLimits& limits) {
  // Configured windows replace the service's default ones as a whole; they are not merged.
  if (auto found = properties.find(keys.windows); found != properties.end()) {
    core::Expected<std::vector<chat::Window>> windows = chat::parseWindows(found->second);
    if (!windows)
      return bad(keys.windows, found->second, "is not messages/seconds: " + windows.error().text);
    limits.windows = std::move(*windows);
  }
  // The pause passes through whole seconds even when its key is absent, so a fraction in the
  // default would be dropped. The configured range is 0 to 86,400 seconds, one day.
  std::int64_t pause = std::chrono::duration_cast<std::chrono::seconds>(limits.pause).count();
  if (core::Status read = readInteger(properties, keys.pause, 0, 24 * 60 * 60, pause); !read) {
    return read;
  }
  limits.pause = std::chrono::seconds(pause);
  return {};
}

}  // namespace

core::Expected<chat::PaceSettings> paceSettings(const Properties& properties,
                                                double testTimeScale) {
  chat::PaceSettings settings;
  std::int64_t wait = std::chrono::duration_cast<std::chrono::seconds>(settings.waitLimit).count();
  double share = 1;
  constexpr std::int64_t mostWaiting = 1'000'000;
  // All six reads run, in the order listed, before the loop looks at the first status; with
  // several bad values, the earliest in the list is reported.
  for (core::Status read :
       {readInteger(properties, "pacingWait", 1, kLongestWait, wait),
        readCount(properties, "pacingRobotAlerts", mostWaiting, settings.robotAlerts),
        readCount(properties, "pacingRobotBytes", kMostBytes, settings.robotBytes),
        readCount(properties, "pacingAlerts", mostWaiting, settings.totalAlerts),
        readCount(properties, "pacingBytes", kMostBytes, settings.totalBytes),
        readShare(properties, share)}) {
    if (!read) return read.error();
  }
  settings.waitLimit = std::chrono::seconds(wait);
  for (const ServiceKeys& keys : kServiceKeys) {
    // A reference into `settings`, indexed by the service's enumerator, so the changes below land
    // in the result.
    chat::ServiceLimits& limits = settings.limits[static_cast<std::size_t>(keys.service)];
    if (core::Status read = readLimits(properties, keys, limits); !read) return read.error();
    // Applied after reading, so the share and the test scale affect default limits as well as
    // configured ones.
    limits = chat::relayLimits(limits, share, testTimeScale);
  }
  return settings;
}

}  // namespace sendMsg
