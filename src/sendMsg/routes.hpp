#pragma once

#include "relay/router.hpp"

namespace startup {

// "/wx", "/wxjqr", "/dingding", "/feishu" and "/mail".
void registerRoutes(relay::Router& router);

}  // namespace startup
