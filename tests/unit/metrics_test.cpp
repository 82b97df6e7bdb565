/*
 * Drives the process-wide alert counters and gauges from several threads and compares snapshots
 * taken before and after. An AlertMetrics object counts its alert as received and in flight while
 * it lives, and is given the outcome before its scope ends. A GaugeHold adds to its gauge at most
 * once and can be released on another thread. The tests compare differences, since the cells also
 * keep what other tests added.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace {

using core::metrics::AlertMetrics;
using core::metrics::ChatCode;
using core::metrics::Gauge;
using core::metrics::GaugeHold;
using core::metrics::Outcome;

// Two routes of a table: a chat route at place 3, a mail route at place 4.
constexpr Outcome kAnswered{"answered", {}, false, true};
constexpr Outcome kFailed{"failed", {}, true};
// The order here sets the index of each outcome in RouteTotals::outcomes: kAnswered at 0, kFailed
// at 1.
constexpr std::array<const Outcome*, 2> kOutcomes = {&kAnswered, &kFailed};
constexpr std::size_t kChat = 3;
constexpr std::size_t kMail = 4;

// The result refers into the given totals, so that snapshot must outlive it.
const core::metrics::RouteTotals& routeOf(const core::metrics::Totals& totals, std::size_t place) {
  return totals.routes[place];
}

std::int64_t gaugeOf(const core::metrics::Totals& totals, Gauge gauge) {
  return totals.gauges[static_cast<std::size_t>(gauge)];
}

// Cells are process-wide: each test looks at what it added.
TEST(Metrics, ThreadsCountIntoTheirOwnCellsAndEndedThreadsStillCount) {
  auto before = core::metrics::totals();
  constexpr int kThreads = 4;
  constexpr int kAlerts = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kAlerts; ++i) {
        AlertMetrics alert(kChat, kOutcomes);
        // Of each four alerts one fails, one is answered with code zero and two with another code.
        // With 4 threads of 1000 alerts that makes 1000, 1000 and 2000.
        if (i % 4 == 0) {
          alert.outcome(kFailed);
        } else {
          alert.chatResult(kAnswered, i % 4 == 1 ? ChatCode::zero : ChatCode::other);
        }
      }
    });
  }
  // The threads have ended before the second snapshot, so it must include counts whose threads are
  // gone.
  for (std::thread& thread : threads) thread.join();
  auto after = core::metrics::totals();
  const auto& was = routeOf(before, kChat);
  const auto& now = routeOf(after, kChat);
  EXPECT_EQ(now.received - was.received, kThreads * kAlerts);
  EXPECT_EQ(now.inFlight, was.inFlight);
  // Each outcome is counted at its place in the route's list.
  auto outcome = [](const core::metrics::RouteTotals& r, const Outcome& o) {
    return r.outcomes[&o == &kAnswered ? 0 : 1];
  };
  auto code = [](const core::metrics::RouteTotals& r, ChatCode c) {
    return r.chatCodes[static_cast<std::size_t>(c)];
  };
  EXPECT_EQ(outcome(now, kFailed) - outcome(was, kFailed), kThreads * kAlerts / 4);
  EXPECT_EQ(outcome(now, kAnswered) - outcome(was, kAnswered), kThreads * kAlerts * 3 / 4);
  EXPECT_EQ(code(now, ChatCode::zero) - code(was, ChatCode::zero), kThreads * kAlerts / 4);
  EXPECT_EQ(code(now, ChatCode::other) - code(was, ChatCode::other), kThreads * kAlerts / 2);
  // Each alert falls into one duration bucket, so the growth over all the buckets must equal the
  // number of alerts.
  std::int64_t timed = 0;
  for (std::size_t i = 0; i < now.durations.size(); ++i) {
    timed += now.durations[i] - was.durations[i];
  }
  EXPECT_EQ(timed, kThreads * kAlerts);
  EXPECT_GT(now.durationNanos, was.durationNanos);
  EXPECT_EQ(routeOf(after, kMail).received, routeOf(before, kMail).received);
}

TEST(Metrics, AlertIsInFlightUntilItsScopeEnds) {
  auto before = routeOf(core::metrics::totals(), kMail).inFlight;
  {
    AlertMetrics alert(kMail, kOutcomes);
    EXPECT_EQ(routeOf(core::metrics::totals(), kMail).inFlight, before + 1);
  }
  EXPECT_EQ(routeOf(core::metrics::totals(), kMail).inFlight, before);
}

TEST(Metrics, GaugeHoldCountsOnceWhateverTheThreadThatLetsGo) {
  auto before = gaugeOf(core::metrics::totals(), Gauge::http1Kept);
  // This hold starts without counting, so the release that follows must not take the gauge below
  // its earlier value.
  GaugeHold kept(Gauge::http1Kept, false);
  kept.release();
  EXPECT_EQ(gaugeOf(core::metrics::totals(), Gauge::http1Kept), before);
  kept.hold();
  kept.hold();
  EXPECT_EQ(gaugeOf(core::metrics::totals(), Gauge::http1Kept), before + 1);
  // Taken over by another thread, and let go there: the sum comes back.
  std::thread([moved = std::move(kept)]() mutable { moved.release(); }).join();
  EXPECT_EQ(gaugeOf(core::metrics::totals(), Gauge::http1Kept), before);
}

}  // namespace
