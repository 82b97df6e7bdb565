#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/metrics.hpp"
#include "server/process_figures.hpp"
#include "server/route.hpp"

namespace server {

// The relay's metrics in the Prometheus text exposition format (version 0.0.4): the alerts of
// each route of the table, counted at its place there; and the process metrics when there are
// figures for them.
std::string metricsText(std::span<const Route> routes, const core::metrics::Totals& totals,
                        const std::optional<ProcessFigures>& process);

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace server
