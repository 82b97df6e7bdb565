#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The URLs and message bodies of the four chat routes. Caller values go in exactly as received:
// no escaping, no encoding (callers send text already escaped for the JSON it goes into).
namespace chat {

std::string dingtalkRobotUrl(std::string_view accessToken);
// A text message that mentions everyone.
std::string dingtalkTextBody(std::string_view content);

std::string wechatRobotUrl(std::string_view key);
// A markdown message. Not valid JSON (a text for the list, a comma before the last brace), and
// sent exactly so: the service takes it, and callers rely on what it shows.
std::string wechatRobotMarkdownBody(std::string_view content);

// The robot an Alertmanager route names by its hook id.
std::string feishuRobotUrl(std::string_view hook);

// A post titled `title` with one paragraph of text per entry of `paragraphs`.
std::string feishuPostBody(std::string_view title, std::span<const std::string_view> paragraphs);

std::string wechatAppSendUrl(std::string_view accessToken);
// A text message from application `agentId` to the users, given comma-separated and sent
// separated by "|".
std::string wechatAppTextBody(std::string_view userIds, std::int64_t agentId,
                              std::string_view content);

}  // namespace chat
