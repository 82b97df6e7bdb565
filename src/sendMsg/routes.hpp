#pragma once

#include "server/router.hpp"

namespace startup {

// "/wx", "/wxjqr", "/dingding", "/feishu" and "/mail".
void registerRoutes(server::Router& router);

}  // namespace startup
