/*
 * Builds the tree of mustache data that a message template reads. templateData fills the top level
 * from the payload and adds an object from alertData for each alert shown, while the counts also
 * cover alerts that are not shown. Texts that come out empty are left out through setText; links
 * pass through safeLink or silenceLink first, so a rejected one is left out the same way.
 */
#include "alerts/template_data.hpp"

#include <algorithm>
#include <string>

#include "alerts/alert_text.hpp"
#include "alerts/silence_link.hpp"
#include "alerts/text_safety.hpp"

namespace alerts {
namespace {

using Data = kainjow::mustache::data;

void setText(Data& object, const std::string& name, std::string value) {
  if (!value.empty()) object[name] = Data(value);
}

// Empty values are kept here, unlike in setText, so a label that is present but empty still has
// its key.
Data labelObject(const Labels& labels) {
  Data object;
  for (const auto& [name, value] : labels) object[name] = Data(value);
  return object;
}

Data labelList(const Labels& labels, bool othersOnly = false) {
  Data list(Data::type::list);
  for (const auto& [name, value] : labels) {
    if (othersOnly && hasOwnLine(name)) continue;
    Data entry;
    entry["name"] = Data(name);
    entry["value"] = Data(value);
    list.push_back(entry);
  }
  return list;
}

// A set both ways: as an object ("{{labels.job}}") and as a list of name and value.
void setLabels(Data& object, const std::string& name, const std::string& listName,
               const Labels& labels) {
  object[name] = labelObject(labels);
  object[listName] = labelList(labels);
}

// An absent label and an empty one give the same result, which setText then leaves out.
std::string labelOf(const Labels& labels, const std::string& name) {
  auto found = labels.find(name);
  return found == labels.end() ? std::string() : found->second;
}

Data alertData(const Payload& payload, const Alert& alert, const TimeZone& zone) {
  Data object;
  setText(object, "status", alert.status);
  // Anything but "resolved", even a missing status, counts as firing, so exactly one of the two
  // flags is true.
  object["isFiring"] = Data(!alert.resolved());
  object["isResolved"] = Data(alert.resolved());
  setText(object, "fingerprint", alert.fingerprint);
  setLabels(object, "labels", "labelList", alert.labels);
  setLabels(object, "annotations", "annotationList", alert.annotations);
  setLabels(object, "values", "valueList", alert.values);
  object["otherLabelList"] = labelList(alert.labels, true);
  for (const char* name : {"alertname", "severity", "instance", "job"}) {
    setText(object, name, labelOf(alert.labels, name));
  }
  for (const char* name : {"summary", "description"}) {
    setText(object, name, labelOf(alert.annotations, name));
  }
  setText(object, "startsAt", alert.startsAt);
  setText(object, "endsAt", alert.endsAt);
  setText(object, "start", shownTime(alert.startsAt, zone));
  // Left out while the alert fires, though endsAt above is still passed on as sent.
  if (alert.resolved()) setText(object, "end", shownTime(alert.endsAt, zone));
  setText(object, "value", alertValue(alert));
  setText(object, "valueString", alert.valueString);
  setText(object, "generatorURL", safeLink(alert.generatorURL));
  setText(object, "silenceURL", silenceLink(payload, alert));
  setText(object, "dashboardURL", safeLink(alert.dashboardURL));
  setText(object, "panelURL", safeLink(alert.panelURL));
  setText(object, "imageURL", safeLink(alert.imageURL));
  return object;
}

}  // namespace

TemplateData templateData(const Payload& payload, const Target& target, const TimeZone& zone,
                          std::size_t shown) {
  Data top;
  setText(top, "status", payload.status);
  setText(top, "receiver", payload.receiver);
  setText(top, "groupKey", payload.groupKey);
  setText(top, "externalURL", safeLink(payload.externalURL));
  setText(top, "version", payload.version);
  // Set even when it is "0", unlike moreCount below, which is missing when there is nothing to
  // count.
  top["truncatedAlerts"] = Data(std::to_string(payload.truncatedAlerts));
  setLabels(top, "groupLabels", "groupLabelList", payload.groupLabels);
  setLabels(top, "commonLabels", "commonLabelList", payload.commonLabels);
  setLabels(top, "commonAnnotations", "commonAnnotationList", payload.commonAnnotations);
  setText(top, "title", payload.title);
  setText(top, "message", payload.message);
  setText(top, "state", payload.state);
  setText(top, "orgId", payload.orgId);
  // Made safe for the target's markup here, while title and message above go in as sent.
  setText(top, "heading", safeTitle(messageTitle(payload), flavourOf(target)));
  setText(top, "alertname", groupAlertname(payload));
  // Taken from the payload's own status: a firing group may still hold resolved alerts, which the
  // flags of each alert tell apart.
  top["isFiring"] = Data(!payload.resolved());
  top["isResolved"] = Data(payload.resolved());

  // Keeps the loop inside the vector and payload.alerts.size() - shown from wrapping.
  shown = std::min(shown, payload.alerts.size());
  // Filled with room reserved: the library's data is copied, not moved, when a vector grows.
  kainjow::mustache::list all;
  kainjow::mustache::list firing;
  kainjow::mustache::list resolved;
  all.reserve(shown);
  firing.reserve(shown);
  resolved.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const Alert& alert = payload.alerts[i];
    // Computed once and used twice: copied into the list for its status first, then moved into
    // all, so the order of the two must stay.
    Data item = alertData(payload, alert, zone);
    (alert.resolved() ? resolved : firing).push_back(item);
    all.push_back(std::move(item));
  }
  top["alerts"] = Data(all);
  top["firingAlerts"] = Data(firing);
  top["resolvedAlerts"] = Data(resolved);
  // Counted over all alerts held, not just those shown, so firingCount and resolvedCount add up to
  // payload.alerts.size().
  auto firingCount = std::count_if(payload.alerts.begin(), payload.alerts.end(),
                                   [](const Alert& alert) { return !alert.resolved(); });
  // With 10 alerts held, 5 left out and shown 4, alertCount is 15 and moreCount is 6 + 5 = 11.
  top["alertCount"] =
      Data(std::to_string(saturatingSum(payload.alerts.size(), payload.alertsLeftOut())));
  top["firingCount"] = Data(std::to_string(firingCount));
  top["resolvedCount"] = Data(std::to_string(payload.alerts.size() - firingCount));
  if (std::uint64_t more = saturatingSum(payload.alerts.size() - shown, payload.alertsLeftOut());
      more > 0) {
    top["moreCount"] = Data(std::to_string(more));
  }
  top["dingtalk"] = Data(target.service == Service::dingtalk);
  top["wechat"] = Data(target.service == Service::wechatRobot);
  top["feishu"] = Data(target.service == Service::feishu);
  top["wechatApp"] = Data(target.service == Service::wechatApp);
  return top;
}

}  // namespace alerts
