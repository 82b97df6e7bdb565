#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/expected.hpp"
#include "sendMsg/properties.hpp"
#include "server/admin_listener.hpp"

namespace sendMsg {

// Where the relay listens and who may call it, from the properties file.
struct ListenSettings {
  std::string msgAddress;                // empty: every interface
  std::string msgPort;                   // spaces removed
  std::string msgToken;                  // empty: any caller
  std::optional<std::string> adminPort;  // spaces removed; none: no admin listener
  std::string adminAddress = "127.0.0.1";
};

ListenSettings listenSettings(const Properties& config);

// The admin listener when "adminPort" is set, else null; fails when it cannot listen. Its
// metrics count the alerts of `routes`; `ready` tells whether the main listener accepts.
core::Expected<std::unique_ptr<server::AdminListener>> startAdminListener(
    const ListenSettings& settings, std::span<const server::Route> routes,
    std::function<bool()> ready);

}  // namespace sendMsg
