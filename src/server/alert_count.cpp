/*
 * Finds the metrics route of a request target and records one params error on it; an unparsable
 * target or an unknown path counts nothing.
 */
#include "server/alert_count.hpp"

#include <optional>

#include "core/metrics.hpp"
#include "server/request_target.hpp"

namespace server {

void countUndecodedAlert(std::string_view target) {
  std::optional<RequestTarget> parsed = parseRequestTarget(target);
  if (!parsed) return;
  std::optional<core::metrics::Route> route = core::metrics::routeOfPath(parsed->path);
  if (!route) return;
  core::metrics::AlertMetrics alert(*route);
  alert.outcome(core::metrics::Outcome::paramsError);
}

}  // namespace server
