#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <vector>

namespace net {

// A name's addresses, in the order the system gave them.
using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

struct LookupOutcome {
  boost::system::error_code error;
  std::shared_ptr<const Addresses> addresses;  // set when there is no error
};

// Someone waiting for a lookup, for as long as its owner holds it.
class LookupWaiter {
 public:
  virtual ~LookupWaiter() = default;
  // Runs on the resolver's thread.
  virtual void deliver(const LookupOutcome& outcome) = 0;
};

// Looks host:port up with the system's getaddrinfo (so /etc/hosts and nsswitch.conf apply) on one
// of at most kResolverThreads process-wide threads, and hands the outcome to the waiter if it is
// still held. A slow name holds up no other name as long as a thread is free; lookups of the
// same host:port asked for while one runs share its answer; a lookup whose waiters have all gone
// before a thread took it up is dropped. Threads start when needed and end after 30 s without
// work.
inline constexpr std::size_t kResolverThreads = 8;
void resolveOnSystemThreads(const std::string& host, const std::string& port,
                            std::weak_ptr<LookupWaiter> waiter);

// From now on lookups end without handing their outcome to anyone; returns once no outcome is
// being handed over. At the end of the process, before the contexts the waiters post to are
// shut down: a lookup can outlast them.
void stopDeliveringLookups();

}  // namespace net
