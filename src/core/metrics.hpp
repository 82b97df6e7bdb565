#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// What the relay counts for its operators. Each I/O thread counts into cells of its own, without
// locks or atomic read-modify-writes; a scrape sums the cells of every thread that ever counted.
namespace core::metrics {

enum class Route : std::uint8_t { wx, wxjqr, dingding, feishu, mail };
inline constexpr std::array<std::string_view, 5> kRoutePaths = {"/wx", "/wxjqr", "/dingding",
                                                                "/feishu", "/mail"};
std::optional<Route> routeOfPath(std::string_view path);

// How an alert ended. One per alert, each matching the log line it wrote ("message send result:",
// "message send error:", "gettoken error:", "params error:", and for mail the failure line, or
// no line when the mail went out).
enum class Outcome : std::uint8_t {
  result,
  sendError,
  tokenError,
  paramsError,
  mailSent,
  mailFailed
};
inline constexpr std::size_t kOutcomes = 6;

// What a chat service's answer said in its top-level "errcode" (Feishu: "code").
enum class ChatCode : std::uint8_t { zero, other, none };
inline constexpr std::size_t kChatCodes = 3;

enum class Gauge : std::uint8_t { inboundOpen, http1Open, http1Kept, h2Open, h2Kept };
inline constexpr std::size_t kGauges = 5;

enum class Counter : std::uint8_t { acceptErrors, unauthorized, keptTokenRefusals };
inline constexpr std::size_t kCounters = 3;

// Upper bounds of the delivery-time buckets, in seconds: chat calls end within 5 s, mails
// within 45 s.
inline constexpr std::array<double, 14> kDurationBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

void count(Counter counter);

// One alert, from the start of its handler to its end: received, in flight, its outcome and its
// delivery time.
class AlertMetrics {
 public:
  explicit AlertMetrics(Route route);
  ~AlertMetrics();
  AlertMetrics(const AlertMetrics&) = delete;
  AlertMetrics& operator=(const AlertMetrics&) = delete;

  void outcome(Outcome outcome);
  // A chat service answered: the result outcome, with what its answer said.
  void chatResult(ChatCode code);

 private:
  Route route_;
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
  std::array<std::int64_t, kOutcomes> outcomes{};
  std::array<std::int64_t, kChatCodes> chatCodes{};
  // Alerts per bucket (not cumulative); the last one holds those above every bound.
  std::array<std::int64_t, kDurationBounds.size() + 1> durations{};
  std::int64_t durationNanos = 0;
};

struct Totals {
  std::array<RouteTotals, kRoutePaths.size()> routes{};
  std::array<std::int64_t, kGauges> gauges{};
  std::array<std::int64_t, kCounters> counters{};
};

Totals totals();

}  // namespace core::metrics
