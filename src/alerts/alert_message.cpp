#include "alerts/alert_message.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "alerts/alert_text.hpp"
#include "alerts/envelope.hpp"
#include "alerts/message_fitting.hpp"
#include "alerts/template_data.hpp"

namespace alerts {
namespace {

// The title's line at the head of the text; Feishu's card shows the title in its header.
std::string leadFor(const Target& target, std::string_view title) {
  Flavour flavour = flavourOf(target);
  return flavour == Flavour::feishu ? std::string() : titleLine(title, flavour);
}

std::string mergedTitle(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " alert" : " alerts");
}

// The alert's text, shortened as far as it must be to take at most `room`.
std::string fittedAlertText(const Payload& payload, const Alert& alert, const TimeZone& zone,
                            const Envelope& envelope, std::size_t room) {
  return firstThatFits(envelope, room, kShortestText + 1, [&](int level) {
    return alertText(payload, alert, zone, envelope.flavour(), level);
  });
}

std::string builtInText(const Payload& payload, const TimeZone& zone, const Envelope& envelope,
                        std::string_view lead) {
  std::size_t room = textRoom(envelope, lead);
  return fillMessage(
      envelope, lead, payload.alerts.size(),
      [&](std::size_t i) {
        return fittedAlertText(payload, payload.alerts[i], zone, envelope, room);
      },
      payload.alertsLeftOut());
}

// A render of the template for its first `shown` alerts, with "... and N more alerts" when that
// leaves any out: its text when it fits, and its size either way.
struct Attempt {
  std::optional<std::string> fitting;
  std::size_t size = 0;  // in the envelope's measure; beyond its room when the render stopped
};

core::Expected<Attempt> templateAttempt(const Payload& payload, const Target& target,
                                        const TimeZone& zone, const TemplateSet& templates,
                                        std::string_view name, const Envelope& envelope,
                                        std::size_t shown) {
  core::Expected<RenderedText> rendered =
      templates.render(name, templateData(payload, target, zone, shown), envelope.flavour());
  if (!rendered) return rendered.error();
  if (rendered->stopped) return Attempt{std::nullopt, envelope.room() + 1};
  std::string text = std::move(rendered->text);
  std::uint64_t rest = saturatingSum(payload.alerts.size() - shown, payload.alertsLeftOut());
  if (rest > 0) {
    if (!text.empty()) text += kTextSeparator;
    text += moreAlertsLine(rest);
  }
  std::size_t size = envelope.measure(text);
  if (size > envelope.room()) return Attempt{std::nullopt, size};
  return Attempt{std::move(text), size};
}

// The template's text with as many of the alerts as fit. A payload of a few alerts is tried
// whole; a larger one from an estimate of the alerts that fit, made from the sizes of the
// template without alerts and with a few, so that a storm costs a few renders of about the
// alerts a message shows, not many renders of all of them. The alerts shown may fall a little
// short of the most that would fit. Cut when not even the template without alerts fits.
core::Expected<std::string> templateText(const Payload& payload, const Target& target,
                                         const TimeZone& zone, const TemplateSet& templates,
                                         std::string_view name, const Envelope& envelope) {
  constexpr std::size_t kTriedWhole = 32;
  constexpr std::size_t kProbe = 8;
  auto attempt = [&](std::size_t shown) {
    return templateAttempt(payload, target, zone, templates, name, envelope, shown);
  };
  const std::size_t count = payload.alerts.size();
  if (count <= kTriedWhole) {
    core::Expected<Attempt> all = attempt(count);
    if (!all) return all.error();
    if (all->fitting) return std::move(*all->fitting);
  }
  core::Expected<Attempt> none = attempt(0);
  if (!none) return none.error();
  if (!none->fitting) {  // its text cut, then the count of all alerts
    core::Expected<RenderedText> bare =
        templates.render(name, templateData(payload, target, zone, 0), envelope.flavour());
    if (!bare) return bare.error();
    std::string note = moreAlertsLine(saturatingSum(count, payload.alertsLeftOut()));
    std::size_t taken = envelope.measure(note) + envelope.measure(kTextSeparator);
    std::string text =
        cutToFit(envelope, bare->text, envelope.room() > taken ? envelope.room() - taken : 0);
    if (!text.empty()) text += kTextSeparator;
    return text + note;
  }
  std::string best = std::move(*none->fitting);
  std::size_t low = 0;           // shows `best`
  std::size_t high = count + 1;  // does not fit
  std::size_t probe = std::min(count, kProbe);
  core::Expected<Attempt> probed = attempt(probe);
  if (!probed) return probed.error();
  if (!probed->fitting) {
    high = probe;
  } else {
    best = std::move(*probed->fitting);
    low = probe;
  }
  // From the estimate, steps that double until the answer is bracketed, then bisection until
  // the bracket is within a thirty-second of what shows.
  std::size_t grown = probed->size > none->size ? probed->size - none->size : 0;
  std::size_t perAlert = std::max<std::size_t>(1, grown / std::max<std::size_t>(1, probe));
  std::size_t next = probed->fitting ? (envelope.room() - none->size) / perAlert : probe / 2;
  std::size_t step = std::max<std::size_t>(1, next / 16);
  bool bracketed = false;
  while (high - low > std::max<std::size_t>(1, low / 32)) {
    next = std::clamp(next, low + 1, high - 1);
    core::Expected<Attempt> tried = attempt(next);
    if (!tried) return tried.error();
    bool fits = tried->fitting.has_value();
    if (fits) {
      best = std::move(*tried->fitting);
      low = next;
    } else {
      high = next;
    }
    if (!bracketed && high <= count && low > 0 && high - low <= step) bracketed = true;
    if (bracketed) {
      next = low + (high - low) / 2;
    } else {
      next = fits ? next + step : (next > step ? next - step : 0);
      step *= 2;
    }
  }
  return best;
}

}  // namespace

core::Expected<std::string> alertMessage(const Payload& payload, const Target& target,
                                         const MessageChoices& choices, const TimeZone& zone,
                                         const TemplateSet& templates) {
  std::string title = messageTitle(payload);
  Envelope envelope(target, choices.mentions, title, !payload.resolved());
  if (choices.templateName.empty()) {
    return envelope.body(builtInText(payload, zone, envelope, leadFor(target, title)));
  }
  if (!templates.contains(choices.templateName)) {
    return core::Error{"tpl: no template of that name"};
  }
  core::Expected<std::string> text =
      templateText(payload, target, zone, templates, choices.templateName, envelope);
  if (!text) return text.error();
  return envelope.body(*text);
}

core::Expected<RenderedWebhook> renderWebhook(std::string_view body, const Target& target,
                                              std::string_view at, std::string_view tpl,
                                              const TimeZone& zone, const TemplateSet& templates) {
  core::Expected<Payload> payload = decodePayload(body);
  if (!payload) return payload.error();
  core::Expected<Mentions> mentions = parseMentions(at);
  if (!mentions) return mentions.error();
  MessageChoices choices{std::move(*mentions), std::string(tpl)};
  core::Expected<std::string> message = alertMessage(*payload, target, choices, zone, templates);
  if (!message) return message.error();
  return RenderedWebhook{std::move(*payload), std::move(choices), std::move(*message)};
}

std::vector<std::string> alertTexts(const Payload& payload, const Target& target,
                                    const TimeZone& zone) {
  std::string title = mergedTitle(UINT64_MAX);
  Envelope envelope(target, Mentions{}, title, true);
  std::size_t room = textRoom(envelope, leadFor(target, title));
  std::vector<std::string> texts;
  texts.reserve(payload.alerts.size());
  for (const Alert& alert : payload.alerts) {
    texts.push_back(fittedAlertText(payload, alert, zone, envelope, room));
  }
  return texts;
}

core::Expected<std::string> templateMergeText(const Payload& payload, const Target& target,
                                              std::string_view name, const TimeZone& zone,
                                              const TemplateSet& templates) {
  Envelope envelope(target, Mentions{}, mergedTitle(UINT64_MAX), true);
  return templateText(payload, target, zone, templates, name, envelope);
}

std::size_t mergedTextSize(const Target& target, std::string_view text) {
  Envelope envelope(target, Mentions{}, mergedTitle(UINT64_MAX), true);
  return envelope.measure(kTextSeparator) + envelope.measure(text);
}

// Measured against the longest title and the larger of the two headers.
std::size_t mergedRoom(const Target& target, const Mentions& mentions) {
  std::string title = mergedTitle(UINT64_MAX);
  std::size_t room = SIZE_MAX;
  for (bool firing : {true, false}) {
    Envelope envelope(target, mentions, title, firing);
    std::size_t lead = envelope.measure(leadFor(target, title));
    room = std::min(room, envelope.room() > lead ? envelope.room() - lead : 0);
  }
  return room;
}

std::vector<std::string> mergedMessages(const Target& target, const Mentions& mentions,
                                        std::span<const std::string> texts, bool firing) {
  // Measured against the longest title any of the messages can have.
  std::string longestTitle = mergedTitle(texts.size());
  Envelope longest(target, mentions, longestTitle, firing);
  std::string longestLead = leadFor(target, longestTitle);
  std::size_t room = longest.room();
  std::size_t textRoomAlone =
      room > longest.measure(longestLead) + longest.measure(kTextSeparator)
          ? room - longest.measure(longestLead) - longest.measure(kTextSeparator)
          : 0;
  std::vector<std::string> bodies;
  std::size_t next = 0;
  while (next < texts.size()) {
    std::vector<std::string> pieces;
    std::size_t used = longest.measure(longestLead);
    while (next < texts.size()) {
      std::string text = cutToFit(longest, texts[next], textRoomAlone);
      std::size_t size = longest.measure(kTextSeparator) + longest.measure(text);
      if (!pieces.empty() && used + size > room) break;
      used += size;
      pieces.push_back(std::move(text));
      ++next;
    }
    std::string title = mergedTitle(pieces.size());
    Envelope envelope(target, mentions, title, firing);
    std::string text = leadFor(target, title);
    for (const std::string& piece : pieces) {
      if (!text.empty()) text += kTextSeparator;
      text += piece;
    }
    bodies.push_back(envelope.body(text));
  }
  return bodies;
}

}  // namespace alerts
