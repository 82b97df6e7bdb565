#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/mentions.hpp"
#include "alerts/payload.hpp"
#include "alerts/service.hpp"
#include "alerts/template_set.hpp"
#include "alerts/time_zone.hpp"
#include "core/expected.hpp"

namespace alerts {

// What the caller chose in the query.
struct MessageChoices {
  Mentions mentions;
  std::string templateName;  // empty for the built-in rendering
};

// The complete JSON body to post for the payload: the built-in rendering or the chosen
// template's text, within the service's size limit. A message too long for it ends with whole
// alerts and "... and N more alerts" (truncatedAlerts counted). The error is an unknown template.
core::Expected<std::string> alertMessage(const Payload& payload, const Target& target,
                                         const MessageChoices& choices, const TimeZone& zone,
                                         const TemplateSet& templates);

// A webhook as a route has read it: the payload, the caller's choices, and the message, the
// complete JSON body to post.
struct RenderedWebhook {
  Payload payload;
  MessageChoices choices;
  std::string message;
};

// All of a route's work on a request: decodes the body, reads the query's "at" and "tpl",
// renders. The error is for an answer of 400; it quotes nothing of the query.
core::Expected<RenderedWebhook> renderWebhook(std::string_view body, const Target& target,
                                              std::string_view at, std::string_view tpl,
                                              const TimeZone& zone, const TemplateSet& templates);

// For merging alerts that wait for the same robot: the built-in text of each alert of the
// payload, each short enough to fit a merged message alone.
std::vector<std::string> alertTexts(const Payload& payload, const Target& target,
                                    const TimeZone& zone);

// For merging a payload rendered with template `name`: the template's text for it, as one text
// of a merged message. The error is the template's.
core::Expected<std::string> templateMergeText(const Payload& payload, const Target& target,
                                              std::string_view name, const TimeZone& zone,
                                              const TemplateSet& templates);

// What a text takes in a merged message for `target`, its separator included, and the room a
// merged message with `mentions` has for such sizes: texts whose sizes add up to at most the
// room go as one body of mergedMessages, whatever their count and status.
std::size_t mergedTextSize(const Target& target, std::string_view text);
std::size_t mergedRoom(const Target& target, const Mentions& mentions);

// Bodies that carry every one of `texts` exactly once, whole and in order, as few as the size
// limit allows; each text under a first line "N alerts" that counts the texts in its message.
// `firing` colours Feishu's card. A text too long for a message alone is cut (cutToFit).
std::vector<std::string> mergedMessages(const Target& target, const Mentions& mentions,
                                        std::span<const std::string> texts, bool firing);

}  // namespace alerts
