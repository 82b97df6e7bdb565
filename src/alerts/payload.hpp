#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace alerts {

// Label and annotation sets, in the order of their names: the order every rendering shows.
using Labels = std::map<std::string, std::string>;

// a + b, or the largest count when that does not fit.
inline std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// One alert of a webhook payload. The Grafana fields are empty in Alertmanager's.
struct Alert {
  std::string status;  // "firing" or "resolved"
  Labels labels;
  Labels annotations;
  std::string startsAt;  // RFC 3339, as sent
  std::string endsAt;
  std::string generatorURL;
  std::string fingerprint;
  // Grafana
  std::string silenceURL;
  std::string dashboardURL;
  std::string panelURL;
  std::string imageURL;
  std::string valueString;  // Grafana 9: "[ var='B' labels={...} value=14.9 ]"
  Labels values;            // later Grafana: reduced value per query, as the number's text
  // Some of the labels were not kept (the payload held more than the decoder keeps), so they
  // cannot name the alert exactly: no silence link is built from them.
  bool labelsCut = false;

  bool resolved() const { return status == "resolved"; }
};

// Alertmanager's webhook payload (version "4") or Grafana's, which adds fields.
struct Payload {
  std::string version;
  std::string status;  // "firing" while any alert of the group fires
  std::string receiver;
  std::string groupKey;
  std::string externalURL;
  Labels groupLabels;
  Labels commonLabels;
  Labels commonAnnotations;
  std::uint64_t truncatedAlerts = 0;  // the sender's count of alerts it left out
  std::vector<Alert> alerts;
  std::uint64_t uncountedAlerts = 0;  // alerts in the body beyond those kept here
  // Grafana
  bool fromGrafana = false;  // it has "orgId"
  std::string orgId;
  std::string title;
  std::string state;
  std::string message;

  bool resolved() const { return status == "resolved"; }
  // Alerts the payload stands for but does not hold.
  std::uint64_t alertsLeftOut() const { return saturatingSum(truncatedAlerts, uncountedAlerts); }
};

// At most this many alerts of one payload are kept; the rest are only counted. No message shows
// more: 1,000 alerts take over 50 KB at their shortest.
inline constexpr std::size_t kMaxKeptAlerts = 1000;

// At most this many label, annotation and value entries are kept over the whole payload, so that
// a body of many tiny entries costs a bounded multiple of its size.
inline constexpr std::size_t kMaxKeptEntries = 64 * 1024;

// Decodes either payload, whatever the Content-Type said. Unknown fields are skipped; a label
// value that is a number or a boolean is kept as its text, one that is null or a container is
// dropped. The error names what made the body neither payload.
core::Expected<Payload> decodePayload(std::string_view body);

}  // namespace alerts
