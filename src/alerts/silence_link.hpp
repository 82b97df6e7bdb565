#pragma once

#include <string>
#include <string_view>

#include "alerts/payload.hpp"

namespace alerts {

// The page of Alertmanager's web interface at externalURL that opens a new silence with a
// matcher for each of the labels, so that it silences exactly the alerts with those labels:
// "<externalURL>/#/silences/new?filter=%7Balertname%3D%22HighCPU%22%2C..." Empty when
// externalURL is not an http or https URL or there are no labels.
std::string alertmanagerSilenceLink(std::string_view externalURL, const Labels& labels);

// The link to silence the alert: Grafana's own, or else Alertmanager's built from the payload's
// externalURL (Grafana's externalURL is no Alertmanager); empty when there is none, or when the
// alert's labels were not all kept.
std::string silenceLink(const Payload& payload, const Alert& alert);

}  // namespace alerts
