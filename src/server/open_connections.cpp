/*
 * Counts one listener's connections so that they can be drained: each is admitted under a mutex,
 * gives itself back when its entry is destroyed, and marks while it carries a request. Stopping
 * raises a flag first and then posts a job to every worker, so that each set of entries is touched
 * only on its own thread. The last connection to close wakes a thread that waits for the end.
 */
#include "server/open_connections.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace server {

OpenConnections::Entry::Entry(std::shared_ptr<OpenConnections> connections, std::size_t worker)
    : connections_(std::move(connections)), worker_(worker) {}

// Moved only before attach(), on its way into the connection's coroutine.
OpenConnections::Entry::Entry(Entry&& other) noexcept
    : connections_(std::move(other.connections_)), worker_(other.worker_) {}

OpenConnections::Entry::~Entry() {
  if (!connections_) return;  // moved from
  if (stream_ != nullptr) connections_->attached_[worker_].erase(this);
  // Done before closed(), which may end the wait. With no request in progress it changes nothing,
  // so the count cannot fall below zero.
  setBusy(false);
  connections_->closed();
}

void OpenConnections::Entry::attach(core::TcpStream& stream) {
  stream_ = &stream;
  connections_->attached_[worker_].insert(this);
}

void OpenConnections::Entry::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  std::atomic<std::size_t>& count = connections_->busy_[worker_].value;
  std::size_t now = count.load(std::memory_order_relaxed);
  count.store(busy ? now + 1 : now - 1, std::memory_order_relaxed);
}

OpenConnections::OpenConnections(std::vector<boost::asio::io_context*> workers)
    : workers_(std::move(workers)), attached_(workers_.size()), busy_(workers_.size()) {}

OpenConnections::Entry OpenConnections::admit(std::size_t worker) {
  std::lock_guard lock(mutex_);
  ++open_;
  return Entry(shared_from_this(), worker);
}

void OpenConnections::stop() {
  stopping_ = true;
  for (std::size_t worker = 0; worker < workers_.size(); ++worker) {
    boost::asio::post(*workers_[worker],
                      [self = shared_from_this(), worker] { self->closeIdle(worker); });
  }
}

// A connection that sees the stop before its next wait closes by itself; this reaches the ones
// already waiting. Bytes already received make a request begun: its wait completes by itself.
void OpenConnections::closeIdle(std::size_t worker) {
  for (Entry* entry : attached_[worker]) {
    boost::system::error_code error;
    // On an error available() gives 0, so the wait is cancelled then too. Cancelling queues the
    // wait's handler rather than running it here, so no entry leaves the set during the loop.
    if (entry->idle_ && entry->stream_->socket().available(error) == 0)
      entry->stream_->socket().cancel(error);
  }
}

void OpenConnections::closed() {
  std::lock_guard lock(mutex_);
  if (--open_ == 0) allClosed_.notify_all();
}

std::size_t OpenConnections::waitUntilClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (allClosed_.wait_until(lock, deadline, [this] { return open_ == 0; })) return 0;
  std::size_t busy = 0;
  // Reached only at the deadline; the sum can still be 0, when the connections left open carry no
  // request.
  for (const BusyCount& count : busy_) busy += count.value.load(std::memory_order_relaxed);
  return busy;
}

}  // namespace server
