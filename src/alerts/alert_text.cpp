/*
 * Turns one alert into a block of lines for a chosen flavour, and a payload into its title.
 * alertText picks a row of caps by level, collects the lines in a Lines object that holds flavour
 * and caps, and takes the finished text at the end. Payload text is shortened first and made safe
 * second, then joined with markup the code writes itself, so raw values must not reach Lines::raw.
 * messageTitle yields plain text; safeTitle and titleLine fit such a title to the flavour.
 */
#include "alerts/alert_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "alerts/silence_link.hpp"

namespace alerts {
namespace {

// As a cap this is never exceeded, so level 0 shortens nothing.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kMaxTitle = 200;

// Per level: the bytes kept of a value, the labels shown besides instance and job, the bytes of
// a link still shown.
struct Caps {
  std::size_t value;
  std::size_t labels;
  std::size_t link;
};
// Indexed by level, so the row count follows kShortestText. At level 3 a value is cut to 32 bytes,
// two other labels are named and a link cap of 0 lets no link through; at level 4 just the value
// cap counts, since alertText returns after the status line.
constexpr std::array<Caps, kShortestText + 1> kCaps{{
    {kWhole, kWhole, kWhole},
    {512, 32, 1024},
    {128, 8, 256},
    {32, 2, 0},
    {32, 0, 0},
}};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The view points into `labels` and must not outlive it; a missing label and an empty one look the
// same to callers.
std::string_view labelOr(const Labels& labels, const std::string& name) {
  auto found = labels.find(name);
  return found == labels.end() ? std::string_view() : std::string_view(found->second);
}

bool markdown(Flavour flavour) {
  return flavour != Flavour::plain;
}

// Builds the lines of one alert.
class Lines {
 public:
  Lines(Flavour flavour, Caps caps) : flavour_(flavour), caps_(caps) {}

  void raw(std::string_view line) {
    if (!text_.empty()) text_ += lineBreak(flavour_);
    text_ += line;
  }

  // "**Name:** value" (markdown) or "Name: value", left out when the value is empty.
  void field(std::string_view name, std::string_view value, bool multiLine = false) {
    if (value.empty()) return;
    // Cut before escaping: the cap counts the value's own bytes, and a cut afterwards could split
    // an escape.
    std::string shown = shortened(value, caps_.value);
    std::string line =
        markdown(flavour_) ? "**" + std::string(name) + ":** " : std::string(name) + ": ";
    line += multiLine ? blockText(shown, flavour_) : inlineText(shown, flavour_);
    raw(line);
  }

  std::string safe(std::string_view value) const {
    return inlineText(shortened(value, caps_.value), flavour_);
  }

  // A link made safe (safeLink) while within the level's cap; nothing otherwise.
  std::string link(std::string safe) const {
    // A link is kept whole or dropped, as a cut URL would lead elsewhere.
    return safe.size() <= caps_.link ? std::move(safe) : std::string();
  }

  std::string take() { return std::move(text_); }

 private:
  Flavour flavour_;
  Caps caps_;
  std::string text_;
};

// `safeName` is pasted in as it stands, so the caller must have made it safe. An empty status
// reads as firing: with the name HighCPU, plain gives "[FIRING] HighCPU" and the default case
// "**[FIRING] HighCPU**".
std::string statusLine(const Alert& alert, Flavour flavour, std::string_view safeName) {
  // The brackets are the text's own; the status between them is the payload's.
  std::string status =
      "[" +
      inlineText(shortened(upper(alert.status.empty() ? "firing" : alert.status), 32), flavour) +
      "]";
  std::string name(safeName);
  switch (flavour) {
    case Flavour::plain:
      return name.empty() ? status : status + " " + name;
    case Flavour::wechat:
      // The robot's markdown has three colours: "warning" is orange-red, "info" green.
      return std::string("<font color=\"") + (alert.resolved() ? "info" : "warning") + "\">**" +
             status + "**</font>" + (name.empty() ? "" : " **" + name + "**");
    default:
      return "**" + (name.empty() ? status : status + " " + name) + "**";
  }
}

std::string otherLabels(const Alert& alert, const Lines& lines, std::size_t cap) {
  std::string text;
  std::size_t shown = 0;
  std::size_t others = 0;
  for (const auto& [name, value] : alert.labels) {
    if (hasOwnLine(name)) continue;
    ++others;
    // Past the cap the loop goes on just to count: five other labels with a cap of 2 end as "a=1,
    // b=2, (+3)".
    if (shown == cap) continue;
    if (!text.empty()) text += ", ";
    text += lines.safe(name) + "=" + lines.safe(value);
    ++shown;
  }
  if (shown < others) {
    text += (text.empty() ? "" : ", ");
    text += "(+" + std::to_string(others - shown) + ")";
  }
  return text;
}

}  // namespace

// otherLabels skips these names, so each needs its own place in alertText; a name added here alone
// would vanish from the text.
bool hasOwnLine(std::string_view labelName) {
  return labelName == "alertname" || labelName == "severity" || labelName == "instance" ||
         labelName == "job";
}

std::string alertValue(const Alert& alert) {
  if (alert.values.empty()) return alert.valueString;
  std::string text;
  for (const auto& [name, value] : alert.values) {
    if (!text.empty()) text += ", ";
    text += name + "=" + value;
  }
  return text;
}

std::string groupAlertname(const Payload& payload) {
  for (const Labels* labels : {&payload.groupLabels, &payload.commonLabels}) {
    if (auto name = labelOr(*labels, "alertname"); !name.empty()) return std::string(name);
  }
  if (!payload.alerts.empty()) return std::string(labelOr(payload.alerts[0].labels, "alertname"));
  return {};
}

std::string messageTitle(const Payload& payload) {
  bool resolved = payload.resolved();
  // Counts the alerts that share the payload's state: three firing and one resolved in a firing
  // payload give "[FIRING:3]".
  auto count = std::count_if(payload.alerts.begin(), payload.alerts.end(),
                             [&](const Alert& alert) { return alert.resolved() == resolved; });
  std::string title =
      std::string(resolved ? "[RESOLVED:" : "[FIRING:") + std::to_string(count) + "]";
  if (std::string name = groupAlertname(payload); !name.empty()) title += " " + name;
  return inlineText(shortened(title, kMaxTitle), Flavour::plain);
}

std::string safeTitle(std::string_view title, Flavour flavour) {
  std::size_t tag = 0;
  if (title.starts_with('[')) {
    std::size_t close = title.find(']');
    auto isTagCharacter = [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
    };
    // A tag holds capitals, digits and colons alone: in "[FIRING:3] HighCPU" close is 9, so the
    // first 10 bytes are kept and " HighCPU" is made safe. "[link](url)" fails the test and goes
    // through inlineText from its first byte.
    if (close != std::string_view::npos &&
        std::all_of(title.begin() + 1, title.begin() + static_cast<std::ptrdiff_t>(close),
                    isTagCharacter)) {
      tag = close + 1;
    }
  }
  return std::string(title.substr(0, tag)) + inlineText(title.substr(tag), flavour);
}

std::string titleLine(std::string_view title, Flavour flavour) {
  std::string safe = safeTitle(title, flavour);
  return markdown(flavour) ? "### " + safe : safe;
}

std::string alertText(const Payload& payload, const Alert& alert, const TimeZone& zone,
                      Flavour flavour, int level) {
  level = std::clamp(level, 0, kShortestText);
  Lines lines(flavour, kCaps[static_cast<std::size_t>(level)]);
  lines.raw(statusLine(alert, flavour, lines.safe(labelOr(alert.labels, "alertname"))));
  if (level == kShortestText) return lines.take();

  lines.field("Severity", labelOr(alert.labels, "severity"));
  lines.field("Summary", labelOr(alert.annotations, "summary"));
  lines.field("Description", labelOr(alert.annotations, "description"), true);
  lines.field("Instance", labelOr(alert.labels, "instance"));
  lines.field("Job", labelOr(alert.labels, "job"));
  // The names and values were made safe one by one, so the line goes to raw; field would shorten
  // and escape it again.
  if (std::string others = otherLabels(alert, lines, kCaps[level].labels); !others.empty()) {
    lines.raw((markdown(flavour) ? "**Labels:** " : "Labels: ") + others);
  }
  lines.field("Value", alertValue(alert));
  lines.field("Started", shownTime(alert.startsAt, zone));
  if (alert.resolved()) lines.field("Ended", shownTime(alert.endsAt, zone));

  // safeLink runs before the cap, so the cap counts the URL as it will be written. DingTalk's
  // image is left out here because it gets a line of its own below.
  const std::pair<std::string_view, std::string> links[] = {
      {"Source", lines.link(safeLink(alert.generatorURL))},
      {"Silence", lines.link(silenceLink(payload, alert))},
      {"Dashboard", lines.link(safeLink(alert.dashboardURL))},
      {"Panel", lines.link(safeLink(alert.panelURL))},
      {"Image",
       flavour == Flavour::dingtalk ? std::string() : lines.link(safeLink(alert.imageURL))},
  };
  std::string linkLine;
  for (const auto& [name, url] : links) {
    if (url.empty()) continue;
    if (!markdown(flavour)) {
      lines.raw(std::string(name) + ": " + url);
      continue;
    }
    if (!linkLine.empty()) linkLine += " | ";
    linkLine += "[" + std::string(name) + "](" + url + ")";
  }
  if (!linkLine.empty()) lines.raw(linkLine);
  // DingTalk's markdown is the one that shows an image from a URL.
  if (flavour == Flavour::dingtalk) {
    if (std::string image = lines.link(safeLink(alert.imageURL)); !image.empty()) {
      lines.raw("![image](" + image + ")");
    }
  }
  return lines.take();
}

}  // namespace alerts
