/*
 * Works out where an alert can be silenced. silenceLink takes the link sent with the alert, or has
 * one built from the payload's externalURL and the alert's labels; an empty result means no link.
 */
#include "alerts/silence_link.hpp"

#include "alerts/text_safety.hpp"
#include "core/percent_encoding.hpp"

namespace alerts {
namespace {

// A label value as Alertmanager's matcher syntax quotes it.
void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    // The value a"b is written "a\"b"; unescaped, its quote would end the value early.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string alertmanagerSilenceLink(std::string_view externalURL, const Labels& labels) {
  if (labels.empty() || safeLink(externalURL).empty()) return {};
  std::string filter = "{";
  for (const auto& [name, value] : labels) {
    if (filter.size() > 1) filter += ", ";
    filter += name;
    filter += '=';
    appendQuoted(filter, value);
  }
  filter += '}';
  // Trailing slashes are dropped, since the path added below brings its own.
  std::string base(externalURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return safeLink(base +
                  "/#/silences/new?filter=" + core::percentEncode(filter, core::isUnreserved));
}

std::string silenceLink(const Payload& payload, const Alert& alert) {
  // A sent link that safeLink turns down gives no link; there is no falling back to a built one.
  if (!alert.silenceURL.empty()) return safeLink(alert.silenceURL);
  if (payload.fromGrafana || alert.labelsCut) return {};
  return alertmanagerSilenceLink(payload.externalURL, alert.labels);
}

}  // namespace alerts
