#pragma once

#include <cstddef>
#include <kainjow/mustache.hpp>

#include "alerts/payload.hpp"
#include "alerts/service.hpp"
#include "alerts/time_zone.hpp"

namespace alerts {

using TemplateData = kainjow::mustache::data;

// What a template sees: the payload under its own names, with the values the built-in rendering
// computes. `shown` is how many of the payload's alerts are in the lists (the rest are counted in
// moreCount). A value that is empty is left out, so that "{{#summary}}...{{/summary}}" shows
// nothing for it. Links are http or https only and safe inside a markdown link.
//
// Top level:
//   status, receiver, groupKey, externalURL, version, truncatedAlerts
//   groupLabels, commonLabels, commonAnnotations   objects: {{commonLabels.job}}
//   groupLabelList, commonLabelList, commonAnnotationList   lists of {name, value}
//   title, message, state, orgId                    Grafana's, when it sent them
//   heading        "[FIRING:3] HighCPU", the built-in title, already safe for the markup:
//                  write it "{{{heading}}}"
//   alertname      the group's alertname
//   isFiring, isResolved   the payload's status as booleans
//   alerts, firingAlerts, resolvedAlerts   the alerts shown, all, firing, resolved
//   alertCount     the alerts the payload stands for, truncatedAlerts included
//   firingCount, resolvedCount   among the alerts the payload holds
//   moreCount      alerts not in the lists, when there are any
//   dingtalk, wechat, feishu, wechatApp   true for the service the message goes to
// Each alert:
//   status, isFiring, isResolved, fingerprint
//   labels, annotations, values   objects: {{labels.instance}}
//   labelList, annotationList, valueList, otherLabelList   lists of {name, value};
//       otherLabelList leaves out alertname, severity, instance and job
//   alertname, severity, instance, job   from labels
//   summary, description   from annotations
//   startsAt, endsAt   as sent; start, end   in the configured time zone (end once resolved)
//   value          Grafana's values ("B=44.2, C=1") or its valueString
//   valueString    as sent
//   generatorURL, silenceURL, dashboardURL, panelURL, imageURL   links; silenceURL is Grafana's
//       or built from externalURL for Alertmanager
TemplateData templateData(const Payload& payload, const Target& target, const TimeZone& zone,
                          std::size_t shown);

}  // namespace alerts
