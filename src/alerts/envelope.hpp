#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "alerts/mentions.hpp"
#include "alerts/service.hpp"

namespace alerts {

// The JSON body a service takes around a message text, and how much text fits in it:
// - DingTalk: {"msgtype":"markdown","markdown":{"title":...,"text":...},"at":{...}};
// - WeChat Work robot: {"msgtype":"markdown","markdown":{"content":...}};
// - Feishu: {"msg_type":"interactive","card":{...}}, a card with a red header while firing and a
//   green one once resolved, the text in its markdown element; it starts with "{", so that a
//   signing secret's members can be put in front;
// - WeChat Work application: {"touser":...,"msgtype":"markdown"|"text","agentid":...,...}.
// Mentions go where the service looks for them, and into the text where it needs them there.
class Envelope {
 public:
  Envelope(const Target& target, const Mentions& mentions, std::string_view title, bool firing);

  Flavour flavour() const { return flavour_; }

  // The complete body for `text` (without the mentions, which it adds).
  std::string body(std::string_view text) const;

  // The size of a piece of text in what the limit counts; it adds up over pieces.
  std::size_t measure(std::string_view text) const;

  // How much text, in measure(), a body has room for.
  std::size_t room() const { return room_; }

 private:
  Target target_;
  Mentions mentions_;
  std::string title_;
  bool firing_;
  Flavour flavour_;
  SizeLimit limit_;
  std::string mentionText_;
  std::size_t room_ = 0;
};

}  // namespace alerts
