#pragma once

#include "alerts/template_set.hpp"
#include "alerts/time_zone.hpp"

namespace chat {

// How the Alertmanager routes render, set at start: the zone their times are shown in and the
// operators' templates. Shared read-only by every thread.
struct AlertRendering {
  alerts::TimeZone zone;
  alerts::TemplateSet templates;
};

}  // namespace chat
