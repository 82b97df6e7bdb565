#include "server/router.hpp"

#include <algorithm>
#include <cassert>

#include "server/request_target.hpp"

namespace server {

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
  // Alerts are counted in cells made for this many; a table beyond them is a fault of the code.
  assert(routes_.size() <= core::metrics::kMaxRoutes);
  if (routes_.size() > core::metrics::kMaxRoutes) routes_.resize(core::metrics::kMaxRoutes);
  for (std::size_t place = 0; place < routes_.size(); ++place) {
    Route& route = routes_[place];
    assert(route.outcomes.size() <= core::metrics::kMaxOutcomes);
    route.outcomes =
        route.outcomes.first(std::min(route.outcomes.size(), core::metrics::kMaxOutcomes));
    places_.emplace(route.path, place);
  }
}

RouteDecision Router::decide(std::string_view target) const {
  std::optional<RequestTarget> parsed = parseRequestTarget(target);
  if (!parsed) return {RouteDecision::Kind::BadRequest};
  std::string clean = cleanPath(parsed->path);
  if (clean != parsed->path) {
    std::string location = escapePath(clean);
    // An empty query adds nothing: "/a/../b?" goes to "/b".
    if (!parsed->rawQuery.empty()) location += "?" + std::string(parsed->rawQuery);
    return {RouteDecision::Kind::Redirect, nullptr, 0, {}, std::move(location)};
  }
  auto found = places_.find(parsed->path);
  if (found == places_.end()) return {RouteDecision::Kind::NotFound};
  return {RouteDecision::Kind::Handle, &routes_[found->second], found->second, parsed->rawQuery};
}

}  // namespace server
