/*
 * Counts events into cells owned by the counting thread and sums them on demand. A thread's first
 * count allocates its cells and registers them under a mutex; later counts take no lock.
 * AlertMetrics books an alert's start when built and its duration when destroyed, GaugeHold pairs
 * each increment with one decrement, and totals() adds up the registered cells and copies the sums
 * into named fields. Writers and totals() share one set of offsets.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>
#include <vector>

namespace core::metrics {
namespace {

constexpr std::size_t kBuckets = kDurationBounds.size() + 1;

// The cells of one thread, one flat row: per route received, in flight, outcomes, chat codes,
// duration buckets, the duration sum and the pacing counts; then the gauges and the counters.
constexpr std::size_t kReceived = 0;
constexpr std::size_t kInFlight = 1;
constexpr std::size_t kOutcomeCells = 2;
constexpr std::size_t kChatCodeCells = kOutcomeCells + kMaxOutcomes;
constexpr std::size_t kBucketCells = kChatCodeCells + kChatCodes;
constexpr std::size_t kNanos = kBucketCells + kBuckets;
constexpr std::size_t kPacingCells = kNanos + 1;
// With 8 outcomes, 3 chat codes, 15 buckets and 6 pacing counts a route takes 2 + 8 + 3 + 15 + 1 +
// 6 = 35 cells, so the gauges start at 32 * 35 = 1120. A new group must be chained into these
// offsets and copied out in totals().
constexpr std::size_t kPerRoute = kPacingCells + kPacingCounts;
constexpr std::size_t kGaugeCells = kMaxRoutes * kPerRoute;
constexpr std::size_t kCounterCells = kGaugeCells + kGauges;
constexpr std::size_t kCells = kCounterCells + kCounters;

constexpr std::array<std::int64_t, kDurationBounds.size()> boundsInNanos() {
  std::array<std::int64_t, kDurationBounds.size()> nanos{};
  for (std::size_t i = 0; i < nanos.size(); ++i) {
    nanos[i] = static_cast<std::int64_t>(kDurationBounds[i] * 1e9);
  }
  return nanos;
}
constexpr auto kBoundsInNanos = boundsInNanos();

struct ThreadCells {
  std::array<std::atomic<std::int64_t>, kCells> cells{};
};

std::mutex registryMutex;

// Never destroyed: cells of threads that have ended still count, and threads may count while the
// process exits.
std::vector<ThreadCells*>& registry() {
  static auto* threads = new std::vector<ThreadCells*>;
  return *threads;
}

ThreadCells& cellsOfThisThread() {
  thread_local ThreadCells* cells = nullptr;
  if (cells == nullptr) {
    cells = new ThreadCells;
    std::lock_guard lock(registryMutex);
    registry().push_back(cells);
  }
  return *cells;
}

// Only this thread writes its cells, so a plain load and store suffice; a scrape reads them.
void add(std::size_t cell, std::int64_t amount) {
  // A gauge may go up on one thread and down on another: their cells then hold 1 and -1, and only
  // the sum has a meaning.
  std::atomic<std::int64_t>& value = cellsOfThisThread().cells[cell];
  value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

std::size_t routeCell(std::size_t route, std::size_t offset) {
  return route * kPerRoute + offset;
}

}  // namespace

void count(Counter counter) {
  // The enumerator's number is the offset, so enumerators must run from zero without gaps and stay
  // below kCounters.
  add(kCounterCells + static_cast<std::size_t>(counter), 1);
}

void countPacing(std::size_t route, Pacing what, std::int64_t amount) {
  assert(route < kMaxRoutes);
  add(routeCell(route, kPacingCells + static_cast<std::size_t>(what)), amount);
}

AlertMetrics::AlertMetrics(std::size_t route, std::span<const Outcome* const> outcomes)
    : route_(route), outcomes_(outcomes), start_(std::chrono::steady_clock::now()) {
  assert(route < kMaxRoutes && outcomes.size() <= kMaxOutcomes);
  add(routeCell(route_, kReceived), 1);
  add(routeCell(route_, kInFlight), 1);
}

AlertMetrics::~AlertMetrics() {
  std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
  // Finds the first bound not below the duration: 30 ms passes 5, 10 and 25 ms and gets index 3,
  // the 50 ms bucket. A duration equal to a bound belongs to that bound; one above 120 s gets
  // index 14.
  std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(kBoundsInNanos.begin(), kBoundsInNanos.end(), nanos) -
      kBoundsInNanos.begin());
  add(routeCell(route_, kBucketCells + bucket), 1);
  add(routeCell(route_, kNanos), nanos);
  add(routeCell(route_, kInFlight), -1);
}

void AlertMetrics::outcome(const Outcome& outcome) {
  // Compared by address: the caller must pass the very object the route's list points to, as an
  // equal copy is not found.
  auto place = static_cast<std::size_t>(std::find(outcomes_.begin(), outcomes_.end(), &outcome) -
                                        outcomes_.begin());
  assert(place < outcomes_.size() && place < kMaxOutcomes);
  if (place >= kMaxOutcomes) return;  // not the route's: a fault of its table entry
  add(routeCell(route_, kOutcomeCells + place), 1);
}

void AlertMetrics::chatResult(const Outcome& outcome, ChatCode code) {
  this->outcome(outcome);
  add(routeCell(route_, kChatCodeCells + static_cast<std::size_t>(code)), 1);
}

// The flag starts false, or hold() would return without counting.
GaugeHold::GaugeHold(Gauge gauge, bool held) : gauge_(gauge), held_(false) {
  if (held) hold();
}

GaugeHold::GaugeHold(GaugeHold&& other) noexcept : gauge_(other.gauge_), held_(other.held_) {
  // The count passes on without touching a cell; clearing the flag keeps the source's destructor
  // from taking it back.
  other.held_ = false;
}

void GaugeHold::hold() {
  if (held_) return;
  held_ = true;
  add(kGaugeCells + static_cast<std::size_t>(gauge_), 1);
}

void GaugeHold::release() {
  if (!held_) return;
  held_ = false;
  add(kGaugeCells + static_cast<std::size_t>(gauge_), -1);
}

Totals totals() {
  std::array<std::int64_t, kCells> sum{};
  {
    // Keeps the registry from growing during the walk, but does not stop threads from counting, so
    // the sums are no snapshot of one instant.
    std::lock_guard lock(registryMutex);
    for (const ThreadCells* thread : registry()) {
      for (std::size_t i = 0; i < kCells; ++i) {
        sum[i] += thread->cells[i].load(std::memory_order_relaxed);
      }
    }
  }
  Totals out;
  for (std::size_t r = 0; r < kMaxRoutes; ++r) {
    const std::int64_t* row = sum.data() + r * kPerRoute;
    RouteTotals& route = out.routes[r];
    route.received = row[kReceived];
    route.inFlight = row[kInFlight];
    std::copy_n(row + kOutcomeCells, kMaxOutcomes, route.outcomes.begin());
    std::copy_n(row + kChatCodeCells, kChatCodes, route.chatCodes.begin());
    std::copy_n(row + kBucketCells, kBuckets, route.durations.begin());
    route.durationNanos = row[kNanos];
    std::copy_n(row + kPacingCells, kPacingCounts, route.pacing.begin());
  }
  std::copy_n(sum.data() + kGaugeCells, kGauges, out.gauges.begin());
  std::copy_n(sum.data() + kCounterCells, kCounters, out.counters.begin());
  return out;
}

}  // namespace core::metrics
