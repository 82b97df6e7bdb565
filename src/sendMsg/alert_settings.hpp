#pragma once

#include <string_view>

#include "chat/alert_handlers.hpp"
#include "core/expected.hpp"
#include "sendMsg/properties.hpp"

namespace sendMsg {

// Where templates are looked for when "templateDir" is not set: beside the configuration.
inline constexpr std::string_view kDefaultTemplateDir = "./templates";

// The Alertmanager routes' rendering from "alertTimeZone" (an IANA name; absent, the host's
// local time) and "templateDir" (absent, kDefaultTemplateDir; a folder that does not exist holds
// no templates). The error names the setting, and for a template its file and line.
core::Expected<chat::AlertRendering> alertRendering(const Properties& properties);

}  // namespace sendMsg
