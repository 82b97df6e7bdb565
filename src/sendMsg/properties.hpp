#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace sendMsg {

using Properties = std::map<std::string, std::string, std::less<>>;

// The keys added to the file's first one (msgPort), whose values are read whole or not at all; a
// key added later belongs here too.
inline constexpr std::array<std::string_view, 23> kWholeLineKeys = {"msgAddress",
                                                                    "msgToken",
                                                                    "adminPort",
                                                                    "adminAddress",
                                                                    "wechatTokenCache",
                                                                    "retryStatuses",
                                                                    "alertTimeZone",
                                                                    "templateDir",
                                                                    "pacing",
                                                                    "pacingWait",
                                                                    "pacingRobotAlerts",
                                                                    "pacingRobotBytes",
                                                                    "pacingAlerts",
                                                                    "pacingBytes",
                                                                    "pacingShare",
                                                                    "pacingDingtalk",
                                                                    "pacingWechatRobot",
                                                                    "pacingFeishu",
                                                                    "pacingWechatApp",
                                                                    "pacingDingtalkPause",
                                                                    "pacingWechatRobotPause",
                                                                    "pacingFeishuPause",
                                                                    "pacingWechatAppPause"};

// Reads the properties file: "key=value" lines. Each line (or each 4096-byte piece of a longer one)
// is trimmed of Unicode white space; the key ends at the first "="; lines without "=", with an
// empty key or an empty value are skipped; a later line replaces an earlier value of its key. A
// piece of a longer line that sets one of kWholeLineKeys fails the reading, naming the key: its
// value would be cut.
core::Expected<Properties> initConfig(const std::string& path);

// The same rules over text already in memory, for callers that hold the bytes.
core::Expected<Properties> parseProperties(std::string_view text);

// Trims the Unicode White_Space characters at both ends (the byte-order mark is not one).
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace sendMsg
