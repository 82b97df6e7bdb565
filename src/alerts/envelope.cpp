/*
 * Wraps a message text in the JSON a service expects and tells how much text fits. The constructor
 * works out the mention line and, from it, the room left under the size limit. A caller can then
 * add up measure() over its pieces, keep the sum within room() and pass the joined text to body(),
 * which appends the mentions itself.
 */
#include "alerts/envelope.hpp"

#include <algorithm>

#include "alerts/json_string.hpp"

namespace alerts {
namespace {

// The mentions as the text must hold them, on a line of their own.
std::string mentionLine(Service service, const Mentions& mentions) {
  std::string line;
  auto add = [&](std::string_view piece) {
    if (!line.empty()) line += ' ';
    line += piece;
  };
  switch (service) {
    // Everyone is left out here because body() sends it as "isAtAll".
    case Service::dingtalk:  // the "at" object only mentions those the text names too
      for (const std::string& id : mentions.ids) add("@" + id);
      break;
    case Service::wechatRobot:  // its markdown mentions by "<@userid>"
      if (mentions.everyone) add("<@all>");
      for (const std::string& id : mentions.ids) add("<@" + id + ">");
      break;
    case Service::feishu:  // a card's markdown mentions by "<at id=...></at>"
      if (mentions.everyone) add("<at id=all></at>");
      for (const std::string& id : mentions.ids) add("<at id=" + id + "></at>");
      break;
    case Service::wechatApp:  // sent to its recipients: nobody to mention
      break;
  }
  return line;
}

// Each id lands in one of DingTalk's two lists: of "13800000000" and "user_1", the call with
// `phones` true writes the first and the other call the second.
void appendIdList(std::string& out, const Mentions& mentions, bool phones) {
  out += '[';
  bool first = true;
  for (const std::string& id : mentions.ids) {
    if (isPhoneNumber(id) != phones) continue;
    if (!first) out += ',';
    appendJsonString(out, id);
    first = false;
  }
  out += ']';
}

}  // namespace

Envelope::Envelope(const Target& target, const Mentions& mentions, std::string_view title,
                   bool firing)
    : target_(target),
      mentions_(mentions),
      title_(title),
      firing_(firing),
      flavour_(flavourOf(target)),
      limit_(sizeLimit(target)),
      mentionText_(mentionLine(target.service, mentions)) {
  // Must precede the sizing below, which counts this break too; with nobody mentioned no stray
  // break is added.
  if (!mentionText_.empty()) mentionText_.insert(0, lineBreak(flavour_));
  // An empty text measures all that is not text: the JSON, the title and the mentions, escapes
  // included. With a limit of 1000 and 300 such bytes the room is 700; where they exceed the limit
  // it is 0, as the unsigned subtraction would wrap. body() can run here because the members it
  // reads are already set.
  std::size_t fixed =
      limit_.counts == SizeLimit::Counts::body ? body("").size() : mentionText_.size();
  room_ = limit_.bytes > fixed ? limit_.bytes - fixed : 0;
}

std::size_t Envelope::measure(std::string_view text) const {
  // A line feed counts 2 where the whole body is limited, being written as an escape, and 1 where
  // it is not.
  return limit_.counts == SizeLimit::Counts::body ? jsonEscapedSize(text) : text.size();
}

std::string Envelope::body(std::string_view text) const {
  std::string content(text);
  content += mentionText_;
  std::string out;
  out.reserve(content.size() + title_.size() + 256);
  switch (target_.service) {
    case Service::dingtalk:
      out += R"({"msgtype":"markdown","markdown":{"title":)";
      appendJsonString(out, title_);
      out += R"(,"text":)";
      appendJsonString(out, content);
      out += R"(},"at":{"atMobiles":)";
      appendIdList(out, mentions_, true);
      out += R"(,"atUserIds":)";
      appendIdList(out, mentions_, false);
      out += mentions_.everyone ? R"(,"isAtAll":true}})" : R"(,"isAtAll":false}})";
      break;
    case Service::wechatRobot:
      out += R"({"msgtype":"markdown","markdown":{"content":)";
      appendJsonString(out, content);
      out += "}}";
      break;
    case Service::feishu:
      out += R"({"msg_type":"interactive","card":{"config":{"wide_screen_mode":true},)";
      out += R"("header":{"template":")";
      out += firing_ ? "red" : "green";
      out += R"(","title":{"tag":"plain_text","content":)";
      appendJsonString(out, title_);
      out += R"(}},"elements":[{"tag":"markdown","content":)";
      appendJsonString(out, content);
      out += "}]}}";
      break;
    case Service::wechatApp: {
      std::string users = target_.toUser;
      // The comma-separated recipients "a,b" become "a|b", the form the touser member takes.
      std::replace(users.begin(), users.end(), ',', '|');
      bool text = target_.kind == TextKind::text;
      out += R"({"touser":)";
      appendJsonString(out, users);
      out += text ? R"(,"msgtype":"text","agentid":)" : R"(,"msgtype":"markdown","agentid":)";
      out += std::to_string(target_.agentId);
      out += text ? R"(,"text":{"content":)" : R"(,"markdown":{"content":)";
      appendJsonString(out, content);
      out += text ? R"(},"safe":0})" : "}}";
      break;
    }
  }
  return out;
}

}  // namespace alerts
