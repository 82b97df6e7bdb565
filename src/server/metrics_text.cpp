/*
 * Turns the counted figures into one page of Prometheus text. metricsText passes a single
 * Exposition through four functions, which write a family's HELP and TYPE lines and then its
 * samples, so the page comes out in call order and the lines of a family stay together, as the
 * format requires. Figures are found by position: a route's place in the span is its index into
 * totals.routes, and an outcome's place in the route is its index into that route's counts. The
 * span must therefore be the table that the totals were counted against.
 */
#include "server/metrics_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace server {
namespace {

using core::metrics::ChatCode;
using core::metrics::Counter;
using core::metrics::Gauge;
using core::metrics::Outcome;

// Indexed by the numeric value of ChatCode, like the chatCodes counts, so the order must follow
// that enum or counts appear under the wrong label. The array's size comes from kChatCodes: a code
// added there without a name here still compiles and shows up with an empty label value.
constexpr std::array<std::string_view, core::metrics::kChatCodes> kChatCodeNames = {"0", "other",
                                                                                    "none"};

using Label = std::pair<std::string_view, std::string_view>;

// Names, help texts and label values here are texts of the code that need no escaping.
class Exposition {
 public:
  // Starts a family; call it once per name, before that name's samples. For process_open_fds it
  // writes "# HELP process_open_fds Number of open file descriptors." and then "# TYPE
  // process_open_fds gauge".
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }

  // Appends one line. A name x with labels a=1 and b=2 and the value 3 gives x{a="1",b="2"} 3, and
  // an empty label list gives just x 3, without braces.
  template <class Number>
  void sample(std::string_view name, std::initializer_list<Label> labels, Number value) {
    text_ += name;
    if (labels.size() > 0) {
      // The first label is preceded by the opening brace and each later one by a comma, so the
      // loop needs no test for the first.
      char separator = '{';
      for (const auto& [label, labelValue] : labels) {
        text_ += separator;
        text_ += label;
        text_ += "=\"";
        text_ += labelValue;
        text_ += '"';
        separator = ',';
      }
      text_ += '}';
    }
    text_ += ' ';
    appendNumber(value);
    text_ += '\n';
  }

  // Moves the text out instead of copying it, so this is the last call on an Exposition.
  std::string take() { return std::move(text_); }

 private:
  template <class Number>
  void appendNumber(Number value) {
    // Wide enough for every value passed: a 64-bit integer takes at most 20 characters and the
    // shortest form of a double at most 24, so the error code needs no check. to_chars ignores the
    // locale, which keeps the decimal point a point.
    char digits[32];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, end);
  }

  std::string text_;
};

std::int64_t chatCodes(const core::metrics::RouteTotals& route, ChatCode code) {
  return route.chatCodes[static_cast<std::size_t>(code)];
}

// Decides whether a route appears in sendmsg_chat_results_total at all; a route with no outcome
// that carries a code is left out there, not shown with zeros.
bool reportsChatCodes(const Route& route) {
  return std::ranges::any_of(route.outcomes,
                             [](const Outcome* outcome) { return outcome->carriesChatCode; });
}

// Adds the chat answers whose code was not 0 to the outcomes marked as failed. With 2 other, 1
// none and a failed outcome counted 4 times, the sum is 7. An alert counted both under a failed
// outcome and under one of these two codes would be added twice.
std::int64_t failed(const Route& route, const core::metrics::RouteTotals& figures) {
  std::int64_t sum = chatCodes(figures, ChatCode::other) + chatCodes(figures, ChatCode::none);
  for (std::size_t i = 0; i < route.outcomes.size(); ++i) {
    if (route.outcomes[i]->failed) sum += figures.outcomes[i];
  }
  return sum;
}

// "Alerts per route and outcome: result (the chat service answered), send_error, ...": every
// outcome of the table once, in the order the routes first name them.
std::string outcomesHelp(std::span<const Route> routes) {
  std::string help = "Alerts per route and outcome:";
  std::vector<const Outcome*> named;
  for (const Route& route : routes) {
    for (const Outcome* outcome : route.outcomes) {
      // Compares addresses, not names: routes that point to the same Outcome list it once, while
      // two objects with equal names would both be listed.
      if (std::ranges::find(named, outcome) != named.end()) continue;
      // Chosen before the push below, while named is still empty for the first outcome; after it,
      // the first one would get a comma too.
      help += named.empty() ? " " : ", ";
      named.push_back(outcome);
      help += outcome->name;
      if (!outcome->meaning.empty()) {
        help += " (";
        help += outcome->meaning;
        help += ')';
      }
    }
  }
  return help + ".";
}

void alertFamilies(Exposition& out, std::span<const Route> routes,
                   const core::metrics::Totals& totals) {
  // Finds the index by pointer distance from the start of the span, so it must be given a
  // reference to an element of routes. A copy of a Route, as from a loop without the &, would
  // yield a meaningless index.
  auto figuresOf = [&](const Route& route) -> const core::metrics::RouteTotals& {
    return totals.routes[static_cast<std::size_t>(&route - routes.data())];
  };
  out.family("sendmsg_alerts_received_total", "counter", "Alerts received, per route.");
  for (const Route& route : routes) {
    out.sample("sendmsg_alerts_received_total", {{"route", route.metricsLabel}},
               figuresOf(route).received);
  }
  out.family("sendmsg_alert_outcomes_total", "counter", outcomesHelp(routes));
  for (const Route& route : routes) {
    for (std::size_t i = 0; i < route.outcomes.size(); ++i) {
      out.sample("sendmsg_alert_outcomes_total",
                 {{"route", route.metricsLabel}, {"outcome", route.outcomes[i]->name}},
                 figuresOf(route).outcomes[i]);
    }
  }
  out.family("sendmsg_chat_results_total", "counter",
             "Chat service answers per route by the code in their JSON (errcode, or code for "
             "Feishu): 0, other, or none (no such code).");
  for (const Route& route : routes) {
    if (!reportsChatCodes(route)) continue;
    // The same index picks the name and the count, which ties kChatCodeNames to the layout of
    // chatCodes.
    for (std::size_t code = 0; code < kChatCodeNames.size(); ++code) {
      out.sample("sendmsg_chat_results_total",
                 {{"route", route.metricsLabel}, {"code", kChatCodeNames[code]}},
                 figuresOf(route).chatCodes[code]);
    }
  }
  out.family("sendmsg_alerts_failed_total", "counter",
             "Alerts not delivered, per route: params, token and send errors, mail failures, and "
             "chat answers whose code is not 0.");
  for (const Route& route : routes) {
    out.sample("sendmsg_alerts_failed_total", {{"route", route.metricsLabel}},
               failed(route, figuresOf(route)));
  }
  out.family("sendmsg_alerts_in_flight", "gauge", "Alerts being delivered, per route.");
  for (const Route& route : routes) {
    out.sample("sendmsg_alerts_in_flight", {{"route", route.metricsLabel}},
               figuresOf(route).inFlight);
  }
  out.family("sendmsg_delivery_duration_seconds", "histogram",
             "Time from an alert's decoding to the end of its delivery, per route.");
  for (const Route& route : routes) {
    const core::metrics::RouteTotals& figures = figuresOf(route);
    // Buckets of a Prometheus histogram are cumulative, while durations holds separate counts: 3,
    // 2 and 1 are written as 3, 5 and 6.
    std::int64_t cumulative = 0;
    for (std::size_t i = 0; i < figures.durations.size(); ++i) {
      cumulative += figures.durations[i];
      // An index past the last of kDurationBounds keeps "+Inf", the bucket that takes every
      // duration. For the others the number overwrites it, with one byte held back for the
      // terminator, since the label is read as a C string.
      char bound[32] = "+Inf";
      if (i < core::metrics::kDurationBounds.size()) {
        *std::to_chars(bound, bound + sizeof bound - 1, core::metrics::kDurationBounds[i]).ptr =
            '\0';
      }
      out.sample("sendmsg_delivery_duration_seconds_bucket",
                 {{"route", route.metricsLabel}, {"le", bound}}, cumulative);
    }
    // Counted in nanoseconds and reported in seconds: 1500000000 becomes 1.5.
    out.sample("sendmsg_delivery_duration_seconds_sum", {{"route", route.metricsLabel}},
               static_cast<double>(figures.durationNanos) / 1e9);
    // Uses the running total, so the count equals the last bucket written, as the format demands
    // of the +Inf bucket.
    out.sample("sendmsg_delivery_duration_seconds_count", {{"route", route.metricsLabel}},
               cumulative);
  }
}

// Only for routes whose alerts may wait for a robot's budget; none shown when none may.
void pacingFamilies(Exposition& out, std::span<const Route> routes,
                    const core::metrics::Totals& totals) {
  using core::metrics::Pacing;
  if (std::ranges::none_of(routes, &Route::paced)) return;
  // Writes samples only, not the header, because one family below needs two passes with different
  // reasons under a single header. Without a reason the label is left out entirely. Routes that
  // are not paced are skipped even when others are shown.
  auto samples = [&](std::string_view name, Pacing what, std::string_view reason = {}) {
    for (const Route& route : routes) {
      if (!route.paced) continue;
      std::int64_t figure = totals.routes[static_cast<std::size_t>(&route - routes.data())]
                                .pacing[static_cast<std::size_t>(what)];
      if (reason.empty()) {
        out.sample(name, {{"route", route.metricsLabel}}, figure);
      } else {
        out.sample(name, {{"route", route.metricsLabel}, {"reason", reason}}, figure);
      }
    }
  };
  out.family("sendmsg_pacing_alerts_waiting", "gauge",
             "Alerts waiting for their robot's budget, per route.");
  samples("sendmsg_pacing_alerts_waiting", Pacing::waiting);
  out.family("sendmsg_pacing_merged_messages_total", "counter",
             "Messages sent that carried more than one waiting alert, per route.");
  samples("sendmsg_pacing_merged_messages_total", Pacing::mergedMessages);
  out.family("sendmsg_pacing_merged_alerts_total", "counter",
             "Alerts carried by merged messages, per route.");
  samples("sendmsg_pacing_merged_alerts_total", Pacing::mergedAlerts);
  out.family("sendmsg_pacing_alerts_not_sent_total", "counter",
             "Alerts never sent for their robot's rate limit, per route and reason: wait (not "
             "sent within their wait), refused (refused at once: too much waiting, or the robot "
             "paused past the wait).");
  // Both reasons share the header above, so their samples can be summed per route under one name.
  samples("sendmsg_pacing_alerts_not_sent_total", Pacing::notSentInTime, "wait");
  samples("sendmsg_pacing_alerts_not_sent_total", Pacing::refused, "refused");
  out.family("sendmsg_pacing_rate_limit_answers_total", "counter",
             "Answers with the chat service's rate-limit code (the message was not taken), per "
             "route.");
  samples("sendmsg_pacing_rate_limit_answers_total", Pacing::rateLimitAnswers);
}

// These figures belong to the whole process and not to a route, so they carry no route label. The
// outbound families write one sample per protocol under a shared header.
void connectionFamilies(Exposition& out, const core::metrics::Totals& totals) {
  auto gauge = [&totals](Gauge gauge) { return totals.gauges[static_cast<std::size_t>(gauge)]; };
  auto counter = [&totals](Counter counter) {
    return totals.counters[static_cast<std::size_t>(counter)];
  };
  out.family("sendmsg_inbound_connections_open", "gauge", "Callers' connections open.");
  out.sample("sendmsg_inbound_connections_open", {}, gauge(Gauge::inboundOpen));
  out.family("sendmsg_unauthorized_requests_total", "counter",
             "Requests to a route refused for want of the right bearer token.");
  out.sample("sendmsg_unauthorized_requests_total", {}, counter(Counter::unauthorized));
  out.family("sendmsg_accept_errors_total", "counter",
             "Failures to accept a caller's connection (e.g. out of file descriptors).");
  out.sample("sendmsg_accept_errors_total", {}, counter(Counter::acceptErrors));
  out.family(
      "sendmsg_kept_token_refusals_total", "counter",
      "/wx sends refused for a kept WeChat Work token that the service no longer takes; each "
      "is made once more with a new token.");
  out.sample("sendmsg_kept_token_refusals_total", {}, counter(Counter::keptTokenRefusals));
  out.family("sendmsg_outbound_connections_open", "gauge",
             "Connections to chat services open, per protocol.");
  out.sample("sendmsg_outbound_connections_open", {{"protocol", "http/1.1"}},
             gauge(Gauge::http1Open));
  out.sample("sendmsg_outbound_connections_open", {{"protocol", "h2"}}, gauge(Gauge::h2Open));
  out.family("sendmsg_outbound_connections_kept", "gauge",
             "Connections to chat services open with no call on them, kept for later alerts, per "
             "protocol.");
  out.sample("sendmsg_outbound_connections_kept", {{"protocol", "http/1.1"}},
             gauge(Gauge::http1Kept));
  out.sample("sendmsg_outbound_connections_kept", {{"protocol", "h2"}}, gauge(Gauge::h2Kept));
}

// The names and units are those that Prometheus client libraries use for process metrics, hence no
// sendmsg_ prefix; renaming them breaks dashboards that expect the common names.
void processFamilies(Exposition& out, const ProcessFigures& process) {
  out.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", {}, process.cpuSeconds);
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", {}, process.openFds);
  out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out.sample("process_max_fds", {}, process.maxFds);
  out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.sample("process_virtual_memory_bytes", {}, process.virtualBytes);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, process.residentBytes);
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, process.startTimeSeconds);
}

}  // namespace

// Without process figures their families are absent instead of zero, and the rest of the page is
// unchanged. The text is built in a local object, so calls share no buffer.
std::string metricsText(std::span<const Route> routes, const core::metrics::Totals& totals,
                        const std::optional<ProcessFigures>& process) {
  Exposition out;
  alertFamilies(out, routes, totals);
  pacingFamilies(out, routes, totals);
  connectionFamilies(out, totals);
  if (process) processFamilies(out, *process);
  return out.take();
}

}  // namespace server
