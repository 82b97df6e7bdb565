#include "net/handshake_gate.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace net {
namespace asio = boost::asio;

HandshakeGate& HandshakeGate::ofThisThread() {
  thread_local HandshakeGate gate(kPlaces, kYoung);
  return gate;
}

// A waiting handshake's place in its route's queue, left on every way out of its frame. A
// place left wakes the first waiter and takes it from the queue.
class HandshakeGate::QueuedWaiter {
 public:
  QueuedWaiter(HandshakeGate& gate, const std::string& routeKey, asio::steady_timer& wake)
      : gate_(gate), routeKey_(routeKey), wake_(&wake) {
    gate_.routes_[routeKey_].waiters.push_back(wake_);
  }
  ~QueuedWaiter() {
    auto found = gate_.routes_.find(routeKey_);
    if (found == gate_.routes_.end()) return;
    std::erase(found->second.waiters, wake_);
    if (found->second.waiters.empty() && found->second.inProgress.empty()) {
      gate_.routes_.erase(found);
    }
  }
  QueuedWaiter(const QueuedWaiter&) = delete;
  QueuedWaiter& operator=(const QueuedWaiter&) = delete;

 private:
  HandshakeGate& gate_;
  const std::string& routeKey_;
  asio::steady_timer* wake_;
};

bool HandshakeGate::full(const Route& route, Clock::time_point now) const {
  return route.inProgress.size() >= places_ && now - route.inProgress.front() < young_;
}

asio::awaitable<HandshakeGate::Place> HandshakeGate::enter(const std::string& routeKey,
                                                           Clock::time_point deadline) {
  Clock::time_point now = Clock::now();
  while (now < deadline) {
    // Looked up again after each wait: a route without handshakes or waiters is let go.
    auto found = routes_.find(routeKey);
    if (found == routes_.end() || !full(found->second, now)) break;
    // Woken when a place is left, else once the oldest handshake is no longer young.
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            std::min(deadline, found->second.inProgress.front() + young_));
    QueuedWaiter queued(*this, routeKey, wake);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    now = Clock::now();
  }
  auto& inProgress = routes_[routeKey].inProgress;
  inProgress.push_back(now);
  co_return Place(this, routeKey, std::prev(inProgress.end()));
}

void HandshakeGate::leave(const std::string& routeKey,
                          std::list<Clock::time_point>::iterator started) {
  auto found = routes_.find(routeKey);
  Route& route = found->second;
  route.inProgress.erase(started);
  if (!route.waiters.empty()) {
    route.waiters.front()->cancel();
    route.waiters.pop_front();
  } else if (route.inProgress.empty()) {
    routes_.erase(found);
  }
}

HandshakeGate::Place::Place(HandshakeGate* gate, const std::string& routeKey,
                            std::list<Clock::time_point>::iterator started)
    : gate_(gate), routeKey_(routeKey), started_(started) {}

HandshakeGate::Place::Place(Place&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      routeKey_(std::move(other.routeKey_)),
      started_(other.started_) {}

HandshakeGate::Place::~Place() {
  if (gate_) gate_->leave(routeKey_, started_);
}

}  // namespace net
