#pragma once

#include <chrono>

namespace core {

// A stop waits this long for the requests in progress, then cuts off whatever still runs.
inline constexpr std::chrono::seconds kDrainLimit{60};

// Every alert's handling ends within this time of its start, whatever its route: well below the
// drain limit, so that a stop never cuts off an alert that may already have acted (a balancer in
// front would then send it to another relay, which would deliver it a second time). Each route
// keeps its own share within it: the chat routes beside their handlers, the mail in its limits.
inline constexpr std::chrono::seconds kAlertLimit{45};

static_assert(kDrainLimit - kAlertLimit >= std::chrono::seconds(15),
              "an alert that began just before a stop must end well before the drain does");

}  // namespace core
