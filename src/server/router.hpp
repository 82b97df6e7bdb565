#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/route.hpp"

namespace server {

// What the router decided for one request target.
struct RouteDecision {
  enum class Kind { Handle, NotFound, Redirect, BadRequest };
  Kind kind;
  const Route* route = nullptr;  // for Handle
  std::size_t place = 0;         // for Handle: the route's place in the table, where it is counted
  std::string_view query{};      // for Handle: the target's query, a view into the target
  std::string location{};        // for Redirect: the cleaned path, query kept
};

// Exact-path routes: the route table, written once at start-up and read concurrently afterwards.
class Router {
 public:
  // At most core::metrics::kMaxRoutes routes, each with at most kMaxOutcomes outcomes.
  explicit Router(std::vector<Route> routes = {});

  RouteDecision decide(std::string_view target) const;
  std::span<const Route> routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::unordered_map<std::string, std::size_t> places_;  // by path
};

}  // namespace server
