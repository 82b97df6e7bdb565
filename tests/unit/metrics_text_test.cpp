// The exposition of the relay's own route table: the names and labels scrapers rely on.
#include "server/metrics_text.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "chat/chat_handlers.hpp"
#include "sendMsg/routes.hpp"
#include "server/router.hpp"

namespace {

// Stands before the router because objects at namespace scope in one file are built in the order
// they are written, and the router's table is made from this one.
chat::TokenCache keptTokens = chat::keptWechatTokens();
const chat::AlertRendering rendering{*alerts::loadTimeZone("UTC"), {}};
// Every route unpaced.
const server::Router router(sendMsg::routeTable({false, false, false, false}, keptTokens, rendering,
                                                nullptr));

// Gives the index a route has both in the router and in Totals::routes. An unknown label fails the
// test but does not stop it, so 0 is returned to keep the caller's indexing in range.
std::size_t placeOf(std::string_view label) {
  std::span<const server::Route> routes = router.routes();
  for (std::size_t place = 0; place < routes.size(); ++place) {
    if (routes[place].metricsLabel == label) return place;
  }
  ADD_FAILURE() << "no route " << label;
  return 0;
}

core::metrics::RouteTotals& routeOf(core::metrics::Totals& totals, std::string_view label) {
  return totals.routes[placeOf(label)];
}

// Finds the counter by the outcome's name in the route's own list, because the same outcome can
// stand at different indexes on different routes. The result is a reference, so that a test can
// assign to it.
std::int64_t& outcome(core::metrics::Totals& totals, std::string_view label,
                      std::string_view name) {
  const server::Route& route = router.routes()[placeOf(label)];
  for (std::size_t i = 0; i < route.outcomes.size(); ++i) {
    if (route.outcomes[i]->name == name) return routeOf(totals, label).outcomes[i];
  }
  ADD_FAILURE() << label << " has no outcome " << name;
  // Static, so that the reference returned after a failed search stays valid and a write through
  // it does not touch a real counter.
  static std::int64_t nowhere;
  return nowhere;
}

std::string metricsText(const core::metrics::Totals& totals,
                        const std::optional<server::ProcessFigures>& process) {
  return server::metricsText(router.routes(), totals, process);
}

// Matches whole lines only: with the newlines around it, a sample ending in 1 is not found in one
// ending in 11. The newline put before the text lets the first line match as well.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The figures for /dingding agree with each other: 9 received are 6 results, 2 send errors and 1
// params error, and the 6 results split into codes 3, 2 and 1. The durations also add up to 9.
core::metrics::Totals sampleTotals() {
  core::metrics::Totals totals;
  auto& dingding = routeOf(totals, "/dingding");
  dingding.received = 9;
  outcome(totals, "/dingding", "result") = 6;
  // In the order of the code labels 0, other and none. Only the first 3 count as delivered, so the
  // failed total is 2 + 1 + 2 + 1 = 6.
  dingding.chatCodes = {3, 2, 1};
  outcome(totals, "/dingding", "send_error") = 2;
  outcome(totals, "/dingding", "params_error") = 1;
  dingding.durations[0] = 4;                                      // <= 5 ms
  dingding.durations[9] = 3;                                      // <= 5 s
  dingding.durations[core::metrics::kDurationBounds.size()] = 2;  // above every bound
  // Kept in nanoseconds but shown in seconds, so this must come out as 1.5.
  dingding.durationNanos = 1'500'000'000;
  dingding.inFlight = 1;
  // The received count of /wx is not set, so its failed total of 5 must come from the outcomes
  // alone.
  outcome(totals, "/wx", "token_error") = 5;
  outcome(totals, "/mail", "mail_sent") = 7;
  outcome(totals, "/mail", "mail_failed") = 2;
  totals.gauges[static_cast<std::size_t>(core::metrics::Gauge::h2Kept)] = 3;
  totals.counters[static_cast<std::size_t>(core::metrics::Counter::unauthorized)] = 11;
  totals.counters[static_cast<std::size_t>(core::metrics::Counter::keptTokenRefusals)] = 4;
  return totals;
}

TEST(MetricsText, FiguresAsSamples) {
  std::string text = metricsText(sampleTotals(), std::nullopt);
  for (const char* line : {
           R"(sendmsg_alerts_received_total{route="/dingding"} 9)",
           R"(sendmsg_alert_outcomes_total{route="/dingding",outcome="result"} 6)",
           R"(sendmsg_alert_outcomes_total{route="/dingding",outcome="send_error"} 2)",
           R"(sendmsg_alert_outcomes_total{route="/wx",outcome="token_error"} 5)",
           R"(sendmsg_alert_outcomes_total{route="/mail",outcome="mail_sent"} 7)",
           R"(sendmsg_chat_results_total{route="/dingding",code="0"} 3)",
           R"(sendmsg_chat_results_total{route="/dingding",code="other"} 2)",
           R"(sendmsg_chat_results_total{route="/dingding",code="none"} 1)",
           // Not delivered: send and params errors, and answers without code 0.
           R"(sendmsg_alerts_failed_total{route="/dingding"} 6)",
           R"(sendmsg_alerts_failed_total{route="/wx"} 5)",
           R"(sendmsg_alerts_failed_total{route="/mail"} 2)",
           R"(sendmsg_alerts_in_flight{route="/dingding"} 1)",
           // Buckets are cumulative; the count is the last of them.
           R"(sendmsg_delivery_duration_seconds_bucket{route="/dingding",le="0.005"} 4)",
           R"(sendmsg_delivery_duration_seconds_bucket{route="/dingding",le="2.5"} 4)",
           R"(sendmsg_delivery_duration_seconds_bucket{route="/dingding",le="5"} 7)",
           R"(sendmsg_delivery_duration_seconds_bucket{route="/dingding",le="120"} 7)",
           R"(sendmsg_delivery_duration_seconds_bucket{route="/dingding",le="+Inf"} 9)",
           R"(sendmsg_delivery_duration_seconds_sum{route="/dingding"} 1.5)",
           R"(sendmsg_delivery_duration_seconds_count{route="/dingding"} 9)",
           R"(sendmsg_outbound_connections_kept{protocol="h2"} 3)",
           R"(sendmsg_unauthorized_requests_total 11)",
           R"(sendmsg_kept_token_refusals_total 4)",
           // Every outcome of the table once, in the order the routes name them.
           "# HELP sendmsg_alert_outcomes_total Alerts per route and outcome: result (the chat "
           "service answered), send_error, token_error, params_error, mail_sent, mail_failed.",
       }) {
    // EXPECT rather than ASSERT, so one run names each line that is absent.
    EXPECT_TRUE(hasLine(text, line)) << line;
  }
  // Outcomes a route cannot have are not shown.
  EXPECT_EQ(text.find(R"({route="/dingding",outcome="token_error"})"), std::string::npos);
  EXPECT_EQ(text.find(R"({route="/mail",outcome="result"})"), std::string::npos);
  // Mail has no chat service to answer it, so the route must not appear in this family even with a
  // zero.
  EXPECT_EQ(text.find(R"(sendmsg_chat_results_total{route="/mail")"), std::string::npos);
  EXPECT_EQ(text.find("process_"), std::string::npos);  // no figures, no process metrics
}

// With pacing on, the chat routes' pacing figures are shown; with it off (the table above), no
// pacing family at all.
TEST(MetricsText, PacingFiguresOnlyForPacedRoutes) {
  EXPECT_EQ(metricsText(sampleTotals(), std::nullopt).find("pacing"), std::string::npos);

  chat::Pacer pacer(chat::PaceSettings{});
  const server::Router paced(
      sendMsg::routeTable({false, false, true}, keptTokens, rendering, &pacer));
  core::metrics::Totals totals;
  // The index comes from the unpaced router but is used with the paced one, so both tables must
  // list their routes in the same order.
  auto& dingding = totals.routes[placeOf("/dingding")].pacing;
  using core::metrics::Pacing;
  dingding[static_cast<std::size_t>(Pacing::waiting)] = 7;
  dingding[static_cast<std::size_t>(Pacing::mergedMessages)] = 3;
  dingding[static_cast<std::size_t>(Pacing::mergedAlerts)] = 40;
  // This figure and the next share one family and differ only in the reason label: wait for 2,
  // refused for 5.
  dingding[static_cast<std::size_t>(Pacing::notSentInTime)] = 2;
  dingding[static_cast<std::size_t>(Pacing::refused)] = 5;
  dingding[static_cast<std::size_t>(Pacing::rateLimitAnswers)] = 1;
  // Calls the server's function directly, because the helper above is tied to the unpaced router.
  std::string text = server::metricsText(paced.routes(), totals, std::nullopt);
  for (const char* line : {
           R"(sendmsg_pacing_alerts_waiting{route="/dingding"} 7)",
           R"(sendmsg_pacing_merged_messages_total{route="/dingding"} 3)",
           R"(sendmsg_pacing_merged_alerts_total{route="/dingding"} 40)",
           R"(sendmsg_pacing_alerts_not_sent_total{route="/dingding",reason="wait"} 2)",
           R"(sendmsg_pacing_alerts_not_sent_total{route="/dingding",reason="refused"} 5)",
           R"(sendmsg_pacing_rate_limit_answers_total{route="/dingding"} 1)",
           R"(sendmsg_pacing_alerts_waiting{route="/wx"} 0)",
           "# TYPE sendmsg_pacing_alerts_waiting gauge",
       }) {
    // The row for /wx shows that a paced route with nothing counted still gives a sample, with the
    // value 0.
    EXPECT_TRUE(hasLine(text, line)) << line;
  }
  // Mail is not paced even in the table that has pacing on.
  EXPECT_EQ(text.find(R"(sendmsg_pacing_alerts_waiting{route="/mail"})"), std::string::npos);
}

// Every sample belongs to the family announced last, by HELP and then TYPE, and no family is
// announced twice: what scrapers require of the text format.
TEST(MetricsText, FamiliesAnnouncedOnceBeforeTheirSamples) {
  // The fields are filled by position: CPU seconds, start time, resident bytes, virtual bytes,
  // open descriptors and their maximum. Each value differs from the others, so two swapped fields
  // would show in the last loop.
  server::ProcessFigures process{12.5, 1.7e9, 4096, 8192, 9, 1024};
  std::string text = metricsText(sampleTotals(), process);
  std::istringstream lines(text);
  std::regex help(R"(# HELP ([a-z_]+) [^\n]+)");
  std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
  // A name, then optional labels in braces, then a number. The +Inf of the last bucket stands
  // inside a label, so the number part need not accept letters other than e.
  std::regex sample(R"(([a-z_]+)(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})? -?[0-9.e+-]+)");
  std::set<std::string> families;
  std::string family, line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, help)) {
      // Copied into a string, since the match points into line, which the next getline overwrites.
      family = match[1];
      // The insert reports false when the name is already in the set, which means the family was
      // announced before.
      EXPECT_TRUE(families.insert(family).second) << family;
      // TYPE is read at once, so a HELP line followed by anything else ends the test.
      ASSERT_TRUE(std::getline(lines, line));
      ASSERT_TRUE(std::regex_match(line, match, type)) << line;
      EXPECT_EQ(match[1], family);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
    std::string name = match[1];
    // A histogram's samples carry a suffix that its announced name lacks. A sample before the
    // first HELP also fails, because family is still empty then.
    bool ownSuffix = name == family || name == family + "_bucket" || name == family + "_sum" ||
                     name == family + "_count";
    EXPECT_TRUE(ownSuffix) << name << " under " << family;
  }
  EXPECT_TRUE(text.ends_with("\n"));
  for (const char* line :
       {"process_cpu_seconds_total 12.5", "process_open_fds 9", "process_max_fds 1024",
        "process_resident_memory_bytes 4096", "process_virtual_memory_bytes 8192",
        "process_start_time_seconds 1.7e+09"}) {
    EXPECT_TRUE(hasLine(text, line)) << line;
  }
}

}  // namespace
