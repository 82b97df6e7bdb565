#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "net/hop.hpp"
#include "net/resolver_threads.hpp"

namespace net {

// The addresses of host:port (an IPv6 literal with or without brackets). An IP address is its
// own answer, at once; a name comes from this thread's cache of the last minute's answers or
// from the system's resolver, on threads of its own (see resolver_threads.hpp), so that a slow
// name holds up neither the I/O thread nor the other names. Nothing when no answer has come by
// `deadline`; the system call is left to finish on its own.
boost::asio::awaitable<std::optional<LookupOutcome>> resolve(std::string host, std::string port,
                                                             Clock::time_point deadline);

// The same for a chat call, its failures as the call's error texts.
boost::asio::awaitable<core::Expected<std::shared_ptr<const Addresses>>> lookUp(
    std::string host, std::string port, Clock::time_point deadline);

}  // namespace net
