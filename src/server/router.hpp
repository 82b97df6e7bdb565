#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "server/route.hpp"

namespace server {

// What the router decided for one request target.
struct RouteDecision {
  enum class Kind { Handle, NotFound, Redirect, BadRequest };
  Kind kind;
  Handler handler = nullptr;  // for Handle
  std::string location;       // for Redirect: the cleaned path, query kept
};

// Exact-path routes. Written during start-up only; read concurrently afterwards.
class Router {
 public:
  void add(std::string path, Handler handler);
  RouteDecision decide(std::string_view target) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

// The process-wide router that start-up registers its routes on.
Router& defaultRouter();

}  // namespace server
