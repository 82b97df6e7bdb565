/*
 * Builds the request URLs and JSON bodies for the chat services by joining fixed text with the
 * caller's values. URLs start with the base URL from service_hosts, so a replaced host applies to
 * all of them. The functions keep no state and check nothing, so a quote left unescaped in a value
 * would end the JSON string around it.
 */
#include "chat/robot_messages.hpp"

#include <algorithm>
#include <initializer_list>

#include "chat/service_hosts.hpp"

namespace chat {
namespace {

// Adds up the sizes first so that the text is allocated once. The views may point to temporaries,
// such as the std::to_string result in wechatAppTextBody, because these live until the whole call
// expression ends.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text += part;
  return text;
}

}  // namespace

std::string dingtalkRobotUrl(std::string_view accessToken) {
  return concat({dingtalkBaseUrl(), "/robot/send?access_token=", accessToken});
}

std::string dingtalkTextBody(std::string_view content) {
  return concat(
      {R"({"msgtype":"text","at":{"isAtAll":true},"text":{"content":")", content, R"("}})"});
}

std::string wechatRobotUrl(std::string_view key) {
  return concat({wechatWorkBaseUrl(), "/cgi-bin/webhook/send?key=", key});
}

std::string wechatRobotMarkdownBody(std::string_view content) {
  return concat({R"({"msgtype": "markdown","markdown": {"content": ")", content,
                 R"(","mentioned_list":"@all"},})"});
}

std::string feishuRobotUrl(std::string_view hook) {
  return concat({feishuBaseUrl(), "/open-apis/bot/v2/hook/", hook});
}

std::string feishuPostBody(std::string_view title, std::span<const std::string_view> paragraphs) {
  std::string body = concat(
      {R"({"msg_type":"post","content":{"post":{"zh_cn":{"title":")", title, R"(","content":[)"});
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    // The comma goes before every paragraph but the first; with no paragraphs the list stays
    // empty.
    if (i > 0) body += ',';
    body += R"([{"tag":"text","text":")";
    body += paragraphs[i];
    body += R"("}])";
  }
  // Closes the paragraph list, then "zh_cn", "post", the outer "content" and the message itself.
  return body + "]}}}}";
}

std::string wechatAppSendUrl(std::string_view accessToken) {
  return concat({wechatWorkBaseUrl(), "/cgi-bin/message/send?access_token=", accessToken});
}

std::string wechatAppTextBody(std::string_view userIds, std::int64_t agentId,
                              std::string_view content) {
  std::string users(userIds);
  std::replace(users.begin(), users.end(), ',', '|');
  return concat({R"({"touser":")", users, R"(","msgtype":"text","agentid":)",
                 std::to_string(agentId), R"(,"text":{"content":")", content, R"("},"safe":0})"});
}

}  // namespace chat
