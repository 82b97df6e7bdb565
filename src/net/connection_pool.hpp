#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/expected.hpp"
#include "net/approach.hpp"
#include "net/connector.hpp"
#include "net/descriptor_budget.hpp"
#include "net/http1_services.hpp"
#include "net/idle_connections.hpp"
#include "net/openings.hpp"
#include "net/shared_sessions.hpp"
#include "net/time_source.hpp"

namespace net {

class ConnectionPool;

// What a call goes out on, from `ConnectionPool::take` until its exchange has ended: an HTTP/2
// session it shares with other calls, or an HTTP/1.1 connection of its own. However the call
// ends, letting go of the lease does the rest: the connection is kept when its exchange left it
// reusable, else closed and its place given back.
class ConnectionLease {
 public:
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();

  // Exactly one of the two is set.
  H2Session* session() const { return session_.get(); }
  Http1Connection* connection() const { return connection_.get(); }

 private:
  friend class ConnectionPool;
  explicit ConnectionLease(std::shared_ptr<H2Session> session) : session_(std::move(session)) {}
  ConnectionLease(ConnectionPool& pool, std::string key, std::uint64_t opening)
      : pool_(&pool), key_(std::move(key)), opening_(opening) {}

  ConnectionPool* pool_ = nullptr;  // set while the lease holds a place
  std::string key_;
  std::uint64_t opening_ = 0;  // set when the lease's connection is the key's awaited opening
  std::shared_ptr<H2Session> session_;
  std::unique_ptr<Http1Connection> connection_;
};

// The connections an I/O thread keeps to chat services between calls, by approach key. Its
// parts: the places (DescriptorBudget), the idle HTTP/1.1 connections (IdleConnections), the
// shared HTTP/2 sessions (SharedSessions), the connections being opened that later calls wait
// for (Openings), and the services known to speak HTTP/1.1 (Http1Services). POOL.md beside this
// file tells how a connection moves between them.
class ConnectionPool {
 public:
  using Connect = std::function<boost::asio::awaitable<core::Expected<NewConnection>>(
      const Approach&, Clock::time_point)>;
  // What the pool reaches beyond itself: the thread's own pool has the real ones.
  struct Setup {
    std::size_t places;
    TimeSource now;
    Connect connect;
    Openings::HoldsTlsSession holdsTlsSession;
    Clock::duration sweepEvery;  // how often kept connections are looked at while there are any
  };

  static ConnectionPool& ofThisThread();
  explicit ConnectionPool(Setup setup);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // What a call goes out on: a session to the approach that takes a new stream, else a kept
  // connection, else a new connection, opened here in a place of the budget. A call that finds
  // a connection to the approach being opened waits for it (Openings) and looks again; one that
  // finds no place free waits in line for one. Either wait fails at the call's deadline.
  boost::asio::awaitable<core::Expected<ConnectionLease>> take(const Approach& approach,
                                                               Clock::time_point deadline);

  // A TLS session was kept for `key`.
  void tlsSessionKept(const std::string& key) { openings_.tlsSessionKept(key); }

 private:
  friend class ConnectionLease;

  boost::asio::awaitable<core::Expected<ConnectionLease>> open(const Approach& approach,
                                                               std::string key,
                                                               Clock::time_point deadline);
  void addSession(const std::string& key, std::shared_ptr<H2Session> session);
  void release(ConnectionLease& lease);
  void closed();
  void sweepLater(const boost::asio::any_io_executor& executor);
  void sweep();

  Setup setup_;
  DescriptorBudget budget_;
  IdleConnections idle_;
  SharedSessions sessions_;
  Http1Services http1_;
  Openings openings_;
  std::unique_ptr<boost::asio::steady_timer> sweeper_;  // set while a sweep is due
};

}  // namespace net
