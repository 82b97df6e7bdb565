/*
 * Builds the alert rendering from the properties: the time zone first, then the templates,
 * stopping at the first that fails and putting the setting's name before the error's text.
 */
#include "sendMsg/alert_settings.hpp"

#include "alerts/template_files.hpp"

namespace sendMsg {
namespace {

// The result is a view of the stored value or of `fallback`, so it must not outlive either.
std::string_view setting(const Properties& properties, std::string_view key,
                         std::string_view fallback) {
  auto found = properties.find(key);
  return found == properties.end() ? fallback : std::string_view(found->second);
}

}  // namespace

core::Expected<chat::AlertRendering> alertRendering(const Properties& properties) {
  core::Expected<alerts::TimeZone> zone =
      alerts::loadTimeZone(setting(properties, "alertTimeZone", ""));
  if (!zone) return core::Error{"alertTimeZone: " + zone.error().text};
  core::Expected<alerts::TemplateSet> templates = alerts::loadTemplates(
      std::filesystem::path(setting(properties, "templateDir", kDefaultTemplateDir)));
  if (!templates) return core::Error{"templateDir: " + templates.error().text};
  return chat::AlertRendering{*zone, std::move(*templates)};
}

}  // namespace sendMsg
