/*
 * Forwards the pacer's events to core::metrics::countPacing, each under its own Pacing kind and
 * the route it happened on.
 */
#include "chat/pace_metrics.hpp"

#include "core/metrics.hpp"

namespace chat {

using core::metrics::countPacing;
using core::metrics::Pacing;

void PaceMetrics::waiting(std::size_t route, int change) {
  countPacing(route, Pacing::waiting, change);
}

void PaceMetrics::merged(std::size_t route, std::size_t alerts) {
  countPacing(route, Pacing::mergedMessages);
  // Counted beside the number of messages, so that alerts divided by messages gives the average
  // size of a merge.
  countPacing(route, Pacing::mergedAlerts, static_cast<std::int64_t>(alerts));
}

void PaceMetrics::gaveUp(std::size_t route) {
  countPacing(route, Pacing::notSentInTime);
}

void PaceMetrics::refused(std::size_t route) {
  countPacing(route, Pacing::refused);
}

void PaceMetrics::rateLimited(std::size_t route) {
  countPacing(route, Pacing::rateLimitAnswers);
}

}  // namespace chat
