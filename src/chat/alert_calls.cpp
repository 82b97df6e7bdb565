/*
 * Turns a route's query into the typed call its handler sends with, or into an error for the first
 * key that fails. Each reader checks its keys in a fixed order and returns at once on a failure,
 * so no half-filled call gets out. credential does the check they share. The robot readers leave
 * the target at its default, while wechatAppCall fills it from the query.
 */
#include "chat/alert_calls.hpp"

#include <algorithm>
#include <charconv>

#include "core/percent_encoding.hpp"

namespace chat {
namespace {

using core::Error;
using core::Expected;
using core::QueryValues;

// An empty value counts as missing: an error if the key is required, otherwise an empty string,
// which for the robots' secret means that nothing is signed.
Expected<std::string> credential(const QueryValues& query, std::string_view key, bool required) {
  std::string_view value = core::queryValue(query, key);
  if (value.empty()) {
    if (required) return Error{std::string(key) + " is missing"};
    return std::string();
  }
  bool wellFormed = value.size() <= kMaxCredentialBytes &&
                    std::ranges::all_of(value, [](char c) { return core::isUnreserved(c); });
  if (!wellFormed) {
    return Error{std::string(key) + " is malformed: it takes at most " +
                 std::to_string(kMaxCredentialBytes) + " letters, digits and \"-._~\""};
  }
  return std::string(value);
}

bool isRecipientChar(char c) {
  return core::isUnreserved(c) || c == '@' || c == '|' || c == ',';
}

}  // namespace

Expected<DingtalkCall> dingtalkCall(const QueryValues& query) {
  Expected<std::string> token = credential(query, "access_token", true);
  if (!token) return token.error();
  Expected<std::string> secret = credential(query, "secret", false);
  if (!secret) return secret.error();
  DingtalkCall call;
  call.accessToken = std::move(*token);
  call.secret = std::move(*secret);
  return call;
}

Expected<WechatRobotCall> wechatRobotCall(const QueryValues& query) {
  Expected<std::string> key = credential(query, "access_token", true);
  if (!key) return key.error();
  WechatRobotCall call;
  call.key = std::move(*key);
  return call;
}

Expected<FeishuCall> feishuCall(const QueryValues& query) {
  Expected<std::string> hook = credential(query, "hook", true);
  if (!hook) return hook.error();
  Expected<std::string> secret = credential(query, "secret", false);
  if (!secret) return secret.error();
  FeishuCall call;
  call.hook = std::move(*hook);
  call.secret = std::move(*secret);
  return call;
}

Expected<WechatAppCall> wechatAppCall(const QueryValues& query) {
  Expected<std::string> corpId = credential(query, "cropID", true);
  if (!corpId) return corpId.error();
  Expected<std::string> secret = credential(query, "secret", true);
  if (!secret) return secret.error();
  alerts::Target target{alerts::Service::wechatApp, alerts::TextKind::markdown, "", 0};

  std::string_view appId = core::queryValue(query, "appID");
  if (appId.empty()) return Error{"appID is missing"};
  // from_chars must use up the whole value: "12a" stops early, "+5" is no number to it, and a
  // value too large for agentId gives an error. 0 and negative ids do parse, hence the last test.
  auto [end, failed] = std::from_chars(appId.data(), appId.data() + appId.size(), target.agentId);
  if (failed != std::errc() || end != appId.data() + appId.size() || target.agentId <= 0) {
    return Error{"appID is malformed: it is the application's positive integer id"};
  }

  std::string_view users = core::queryValue(query, "userID");
  if (users.empty()) return Error{"userID is missing"};
  // Only the length and the characters are tested; the list is kept as sent, separators included.
  if (users.size() > kMaxRecipientsBytes || !std::ranges::all_of(users, isRecipientChar)) {
    return Error{
        "userID is malformed: it takes user ids of letters, digits and \"-._~@\", "
        "between them \",\" or \"|\""};
  }
  target.toUser = std::string(users);

  std::string_view kind = core::queryValue(query, "msgtype");
  // An absent msgtype keeps the markdown set in target above. The comparison is exact, so "Text"
  // is refused.
  if (kind == "text") {
    target.kind = alerts::TextKind::text;
  } else if (!kind.empty() && kind != "markdown") {
    return Error{"msgtype is neither markdown nor text"};
  }
  return WechatAppCall{std::move(target), std::move(*corpId), std::move(*secret)};
}

}  // namespace chat
