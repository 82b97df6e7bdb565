#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/template_data.hpp"
#include "alerts/text_safety.hpp"
#include "core/expected.hpp"

namespace alerts {

// One template as read from its file, NAME.mustache.
struct TemplateFile {
  std::string name;
  std::string text;
};

inline constexpr std::size_t kMaxTemplateBytes = 64 * 1024;

// What a template rendered, and whether it was stopped at a bound (then `text` is a prefix).
struct RenderedText {
  std::string text;
  bool stopped = false;
};

// Operators' Mustache templates, each of which renders a message text. Any template can be a
// partial of another ("{{> NAME}}"); partials come from the set only, never from the data.
// "{{value}}" writes a value made safe for the flavour's markup (as the built-in rendering
// shows payload values); "{{{value}}}" writes it as it is, which can change the layout but never
// the JSON around the text. Compiled once, then shared by all threads read-only.
class TemplateSet {
 public:
  TemplateSet() = default;

  // Checks every template: valid UTF-8, Mustache syntax, partials that name a template of the
  // set and do not include one another without end. The error names the file and line.
  static core::Expected<TemplateSet> compile(std::vector<TemplateFile> files);

  bool contains(std::string_view name) const;
  bool empty() const { return texts_.empty(); }

  // Renders the template `name` (which must be in the set). A render that looks up too much or
  // writes too much is stopped: a template's loops over the alerts inside loops over the alerts
  // must not make one message cost without bound.
  core::Expected<RenderedText> render(std::string_view name, const TemplateData& data,
                                      Flavour flavour) const;

 private:
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, TemplateData, std::less<>> partials_;
};

}  // namespace alerts
