// Decodes arbitrary bytes as an Alertmanager or Grafana payload and renders what decodes for
// every service, built in, through a template, and merged. Checks that every body is valid JSON
// (by a well-kept parser) within the service's size limit.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "alerts/alert_message.hpp"

namespace {

// The zone is loaded on the first call and kept, since the fuzzer calls the entry point many times
// in one process.
const alerts::TimeZone& zone() {
  static const alerts::TimeZone shanghai = *alerts::loadTimeZone("Asia/Shanghai");
  return shanghai;
}

const alerts::TemplateSet& templates() {
  static const alerts::TemplateSet set = *alerts::TemplateSet::compile(
      {{"list",
        "{{heading}} {{alertCount}}\n{{#alerts}}- {{alertname}} {{{summary}}} {{start}} "
        "{{#labelList}}{{name}}={{value}} {{/labelList}}[s]({{{silenceURL}}})\n{{/alerts}}"
        "{{#commonLabels.job}}{{.}}{{/commonLabels.job}}"}});
  return set;
}

// Each at() throws when its member or element is missing, and so does the conversion when the
// value is not a string, so a body of the wrong shape ends the run too.
std::string textOf(const alerts::Target& target, const nlohmann::json& body) {
  switch (target.service) {
    case alerts::Service::dingtalk:
      return body.at("markdown").at("text");
    case alerts::Service::wechatRobot:
      return body.at("markdown").at("content");
    case alerts::Service::feishu:
      return body.at("card").at("elements").at(0).at("content");
    case alerts::Service::wechatApp:
      return body.at(target.kind == alerts::TextKind::text ? "text" : "markdown").at("content");
  }
  return {};
}

void check(const alerts::Target& target, const std::string& body) {
  // With exceptions turned off, a syntax error yields a discarded value, tested next.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) std::abort();
  std::string text = textOf(target, value);
  alerts::SizeLimit limit = alerts::sizeLimit(target);
  // The two sizes differ: a line feed in the text counts one byte there but two in the body, where
  // it is escaped.
  std::size_t size = limit.counts == alerts::SizeLimit::Counts::body ? body.size() : text.size();
  if (size > limit.bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  core::Expected<alerts::Payload> payload = alerts::decodePayload(input);
  if (!payload) return 0;
  alerts::Mentions mentions = *alerts::parseMentions("all,13800000000,ou_abc");
  for (int service = 0; service < 5; ++service) {
    alerts::Target target;
    // Passes 0 to 3 take the service values in turn as markdown; pass 4 takes value 3 again, as
    // plain text.
    target.service = static_cast<alerts::Service>(service == 4 ? 3 : service);
    target.kind = service == 4 ? alerts::TextKind::text : alerts::TextKind::markdown;
    target.toUser = "zhangsan";
    target.agentId = 1000002;
    for (const char* name : {"", "list"}) {
      core::Expected<std::string> body =
          alerts::alertMessage(*payload, target, {mentions, name}, zone(), templates());
      // Once a payload decodes, only an unknown template name or a failed render gives an error
      // here, and neither is acceptable.
      if (!body) std::abort();
      check(target, *body);
    }
    std::vector<std::string> texts = alerts::alertTexts(*payload, target, zone());
    // mergedMessages cuts the texts again, now with the mentions counted, and starts another body
    // when one is full.
    for (const std::string& body : alerts::mergedMessages(target, mentions, texts, true)) {
      check(target, body);
    }
  }
  return 0;
}
