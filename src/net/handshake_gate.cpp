#include "net/handshake_gate.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/as_tuple.hpp"

namespace net {
namespace asio = boost::asio;

HandshakeGate& HandshakeGate::ofThisThread() {
  thread_local HandshakeGate gate(kPlaces, kYoung);
  return gate;
}

// A waiting handshake's place in its service's queue, left on every way out of its frame. A
// place left wakes the first waiter and takes it from the queue.
class HandshakeGate::QueuedWaiter {
 public:
  QueuedWaiter(HandshakeGate& gate, const std::string& serviceKey, asio::steady_timer& wake)
      : gate_(gate), serviceKey_(serviceKey), wake_(&wake) {
    gate_.services_[serviceKey_].waiters.push_back(wake_);
  }
  ~QueuedWaiter() {
    auto found = gate_.services_.find(serviceKey_);
    if (found == gate_.services_.end()) return;
    std::erase(found->second.waiters, wake_);
    if (found->second.waiters.empty() && found->second.inProgress.empty()) {
      gate_.services_.erase(found);
    }
  }
  QueuedWaiter(const QueuedWaiter&) = delete;
  QueuedWaiter& operator=(const QueuedWaiter&) = delete;

 private:
  HandshakeGate& gate_;
  const std::string& serviceKey_;
  asio::steady_timer* wake_;
};

bool HandshakeGate::full(const Service& service, Clock::time_point now) const {
  return service.inProgress.size() >= places_ && now - service.inProgress.front() < young_;
}

asio::awaitable<HandshakeGate::Place> HandshakeGate::enter(const std::string& serviceKey,
                                                           Clock::time_point deadline) {
  Clock::time_point now = Clock::now();
  while (now < deadline) {
    // Looked up again after each wait: a service without handshakes or waiters is let go.
    auto found = services_.find(serviceKey);
    if (found == services_.end() || !full(found->second, now)) break;
    // Woken when a place is left, else once the oldest handshake is no longer young.
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            std::min(deadline, found->second.inProgress.front() + young_));
    QueuedWaiter queued(*this, serviceKey, wake);
    co_await wake.async_wait(core::kAsTuple);
    now = Clock::now();
  }
  auto& inProgress = services_[serviceKey].inProgress;
  inProgress.push_back(now);
  co_return Place(this, serviceKey, std::prev(inProgress.end()));
}

void HandshakeGate::leave(const std::string& serviceKey,
                          std::list<Clock::time_point>::iterator started) {
  auto found = services_.find(serviceKey);
  Service& service = found->second;
  service.inProgress.erase(started);
  if (!service.waiters.empty()) {
    service.waiters.front()->cancel();
    service.waiters.pop_front();
  } else if (service.inProgress.empty()) {
    services_.erase(found);
  }
}

HandshakeGate::Place::Place(HandshakeGate* gate, const std::string& serviceKey,
                            std::list<Clock::time_point>::iterator started)
    : gate_(gate), serviceKey_(serviceKey), started_(started) {}

HandshakeGate::Place::Place(Place&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      serviceKey_(std::move(other.serviceKey_)),
      started_(other.started_) {}

HandshakeGate::Place::~Place() {
  if (gate_) gate_->leave(serviceKey_, started_);
}

}  // namespace net
