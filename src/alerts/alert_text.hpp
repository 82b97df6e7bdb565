#pragma once

#include <string>
#include <string_view>

#include "alerts/payload.hpp"
#include "alerts/text_safety.hpp"
#include "alerts/time_zone.hpp"

namespace alerts {

// The message's title, as plain text: "[FIRING:3] HighCPU", the payload's status, how many of
// its alerts have that status, and the group's alertname.
std::string messageTitle(const Payload& payload);

// The group's alertname: of the group labels, else the common labels, else the first alert's.
std::string groupAlertname(const Payload& payload);

// The title made safe for the flavour, but for its leading status tag ("[FIRING:3]"), which is
// the relay's own.
std::string safeTitle(std::string_view title, Flavour flavour);

// The title as the first line of a text: a heading in markdown.
std::string titleLine(std::string_view title, Flavour flavour);

// The labels an alert text shows on lines of their own rather than among the other labels.
bool hasOwnLine(std::string_view labelName);

// Grafana's values as "B=44.2, C=1", or its valueString.
std::string alertValue(const Alert& alert);

// How far alertText shortens an alert: 0 shows it whole; each further level caps values,
// labels and links more, and the last shows its status and alertname only.
inline constexpr int kShortestText = 4;

// One alert as a block of lines in the flavour: status and alertname, severity, summary,
// description, the labels that tell where (instance, job, the rest), value, start (and end when
// resolved), links to the source, to silence it, to Grafana's dashboard and panel, and
// Grafana's image. Every payload value is made safe for the flavour.
std::string alertText(const Payload& payload, const Alert& alert, const TimeZone& zone,
                      Flavour flavour, int level = 0);

}  // namespace alerts
