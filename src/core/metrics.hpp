#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// What the relay counts for its operators. Each I/O thread counts into cells of its own, without
// locks or atomic read-modify-writes; a scrape sums the cells of every thread that ever counted.
// Alerts are counted per route, a route being known here only by its place in the route table.
namespace core::metrics {

// The routes, and the outcomes of one route, that the cells have room for.
inline constexpr std::size_t kMaxRoutes = 32;
inline constexpr std::size_t kMaxOutcomes = 8;

// One way an alert can end, as the route that reports it defines it; each matches the log line
// the alert wrote.
struct Outcome {
  std::string_view name;         // the "outcome" label, e.g. "send_error"
  std::string_view meaning;      // said after the name in the metric's help when the name needs it
  bool failed = false;           // the alert was not delivered
  bool carriesChatCode = false;  // a chat service answered: what its answer said is counted too
};

// What a chat service's answer said in its top-level "errcode" (Feishu: "code").
enum class ChatCode : std::uint8_t { zero, other, none };
inline constexpr std::size_t kChatCodes = 3;

enum class Gauge : std::uint8_t { inboundOpen, http1Open, http1Kept, h2Open, h2Kept };
inline constexpr std::size_t kGauges = 5;

enum class Counter : std::uint8_t { acceptErrors, unauthorized, keptTokenRefusals };
inline constexpr std::size_t kCounters = 3;

// What pacing counts per route: alerts waiting for their robot's budget (a gauge), messages that
// carried several alerts and the alerts they carried, alerts never sent (not sent within their
// wait, or refused at once), and the services' rate-limit answers.
enum class Pacing : std::uint8_t {
  waiting,
  mergedMessages,
  mergedAlerts,
  notSentInTime,
  refused,
  rateLimitAnswers
};
inline constexpr std::size_t kPacingCounts = 6;

// Upper bounds of the delivery-time buckets, in seconds: chat calls end within 5 s, mails
// within 45 s.
inline constexpr std::array<double, 14> kDurationBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

void count(Counter counter);
// Adds `amount` to a pacing count of the route at `route` in the route table.
void countPacing(std::size_t route, Pacing what, std::int64_t amount = 1);

// One alert, from the start of its handler to its end: received, in flight, its outcome and its
// delivery time.
class AlertMetrics {
 public:
  // `route` is the route's place in the route table (below kMaxRoutes), `outcomes` the outcomes
  // its handler reports (at most kMaxOutcomes), each counted in the cell of its place there.
  AlertMetrics(std::size_t route, std::span<const Outcome* const> outcomes);
  ~AlertMetrics();
  AlertMetrics(const AlertMetrics&) = delete;
  AlertMetrics& operator=(const AlertMetrics&) = delete;

  // One of the route's outcomes; one that is not among them is a fault of the route table.
  void outcome(const Outcome& outcome);
  // An outcome that carries a chat service's answer, with what the answer said.
  void chatResult(const Outcome& outcome, ChatCode code);
  // The route's place in the route table.
  std::size_t route() const { return route_; }

 private:
  std::size_t route_;
  std::span<const Outcome* const> outcomes_;
  std::chrono::steady_clock::time_point start_;
};

// Adds one to a gauge while held, e.g. for as long as a connection is open.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge gauge, bool held = true);
  ~GaugeHold() { release(); }
  GaugeHold(GaugeHold&& other) noexcept;
  GaugeHold& operator=(GaugeHold&&) = delete;
  GaugeHold(const GaugeHold&) = delete;

  void hold();     // no-op while held
  void release();  // no-op while not held

 private:
  Gauge gauge_;
  bool held_;
};

// Sums over every thread, as a scrape sees them.
struct RouteTotals {
  std::int64_t received = 0;
  std::int64_t inFlight = 0;
  std::array<std::int64_t, kMaxOutcomes> outcomes{};  // by the outcome's place in the route's list
  std::array<std::int64_t, kChatCodes> chatCodes{};
  // Alerts per bucket (not cumulative); the last one holds those above every bound.
  std::array<std::int64_t, kDurationBounds.size() + 1> durations{};
  std::int64_t durationNanos = 0;
  std::array<std::int64_t, kPacingCounts> pacing{};
};

struct Totals {
  std::array<RouteTotals, kMaxRoutes> routes{};  // by the route's place in the route table
  std::array<std::int64_t, kGauges> gauges{};
  std::array<std::int64_t, kCounters> counters{};
};

Totals totals();

}  // namespace core::metrics
