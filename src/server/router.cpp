#include "server/router.hpp"

#include "server/request_target.hpp"

namespace server {

void Router::add(std::string path, Handler handler) {
  routes_[std::move(path)] = handler;
}

RouteDecision Router::decide(std::string_view target) const {
  std::optional<RequestTarget> parsed = parseRequestTarget(target);
  if (!parsed) return {RouteDecision::Kind::BadRequest, nullptr, {}};
  std::string clean = cleanPath(parsed->path);
  if (clean != parsed->path) {
    std::string location = escapePath(clean);
    // An empty query adds nothing: "/a/../wx?" goes to "/wx".
    if (!parsed->rawQuery.empty()) location += "?" + parsed->rawQuery;
    return {RouteDecision::Kind::Redirect, nullptr, std::move(location)};
  }
  auto route = routes_.find(parsed->path);
  if (route == routes_.end()) return {RouteDecision::Kind::NotFound, nullptr, {}};
  return {RouteDecision::Kind::Handle, route->second, {}};
}

Router& defaultRouter() {
  static Router router;
  return router;
}

}  // namespace server
