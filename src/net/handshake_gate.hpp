#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

#include "net/hop.hpp"

namespace net {

// Bounds the TLS handshakes an I/O thread has in progress to one chat service. A storm of new
// connections to a nearby service would otherwise start thousands of handshakes at once, each
// holding OpenSSL's handshake buffers (some 30 KiB) until the CPU gets to it, and all of them
// finishing late. A handshake waits for a place only while the ones in progress are young: a
// service slow to complete handshakes (far away, or stalling) is not held to the bound, and
// nothing waits past its deadline.
class HandshakeGate {
 public:
  static constexpr std::size_t kPlaces = 64;
  static constexpr Clock::duration kYoung = std::chrono::milliseconds(250);

  static HandshakeGate& ofThisThread();
  HandshakeGate(std::size_t places, Clock::duration young) : places_(places), young_(young) {}

  // A handshake in progress: the place is left when this is destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class HandshakeGate;
    Place(HandshakeGate* gate, const std::string& serviceKey,
          std::list<Clock::time_point>::iterator);
    HandshakeGate* gate_;
    std::string serviceKey_;
    std::list<Clock::time_point>::iterator started_;
  };

  // Waits, at most until `deadline`, while the service's places are all taken by handshakes
  // younger than the gate's bound.
  boost::asio::awaitable<Place> enter(const std::string& serviceKey, Clock::time_point deadline);

 private:
  struct Service {
    std::list<Clock::time_point> inProgress;  // oldest first
    std::deque<boost::asio::steady_timer*> waiters;
  };
  class QueuedWaiter;

  bool full(const Service& service, Clock::time_point now) const;
  void leave(const std::string& serviceKey, std::list<Clock::time_point>::iterator started);

  std::size_t places_;
  Clock::duration young_;
  std::unordered_map<std::string, Service> services_;  // only services with handshakes or waiters
};

}  // namespace net
