#pragma once

#include <functional>

#include "net/hop.hpp"

namespace net {

// Where the connection pool's parts read the time: the steady clock in the relay, a clock of
// their own in tests.
using TimeSource = std::function<Clock::time_point()>;

inline Clock::time_point steadyNow() {
  return Clock::now();
}

}  // namespace net
