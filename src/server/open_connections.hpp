#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/tcp_stream.hpp"

namespace server {

// The connections of one listener, for stopping it: how many are open, how many carry a request,
// and, per worker thread, which ones wait for a request, so that stopping can close those at once.
class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
 public:
  // A connection's place, from its accept to its close. It moves into the connection's coroutine
  // and stays there; from attach() on it is used only on its worker's thread.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    ~Entry();

    // Makes the connection reachable for stopping; the stream must outlive the entry.
    void attach(core::TcpStream& stream);
    // Whether the listener is stopping: no request that has not begun to arrive is to be taken.
    bool stopping() const { return connections_->stopping(); }
    // While idle, stopping cancels the stream's wait for the next request.
    void setIdle(bool idle) { idle_ = idle; }
    // A request is in progress from its first byte until its answer has gone out.
    void setBusy(bool busy);

   private:
    friend class OpenConnections;
    Entry(std::shared_ptr<OpenConnections> connections, std::size_t worker);

    std::shared_ptr<OpenConnections> connections_;
    std::size_t worker_;
    core::TcpStream* stream_ = nullptr;
    bool idle_ = false;
    bool busy_ = false;
  };

  explicit OpenConnections(std::vector<boost::asio::io_context*> workers);

  // Counts a connection from its accept on; it is to be served on workers[worker].
  Entry admit(std::size_t worker);

  bool stopping() const { return stopping_.load(); }

  // From any thread; returns at once. No connection takes a request that has not begun to
  // arrive from now on, and the ones waiting for one are closed on their own threads.
  void stop();

  // Blocks the calling thread, which must not be a worker, until every connection has closed or
  // the deadline has passed. Returns the requests still in progress then (0 when all closed).
  std::size_t waitUntilClosed(std::chrono::steady_clock::time_point deadline);

 private:
  void closeIdle(std::size_t worker);
  void closed();

  // Requests in progress on one worker: written only on its thread, read when stopping. A line
  // of its own, so that counting a request does not take the line from the other threads.
  struct alignas(64) BusyCount {
    std::atomic<std::size_t> value{0};
  };

  std::vector<boost::asio::io_context*> workers_;
  // One set per worker, each touched only on that worker's thread.
  std::vector<std::unordered_set<Entry*>> attached_;
  std::vector<BusyCount> busy_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable allClosed_;
  std::size_t open_ = 0;  // under mutex_
};

}  // namespace server
