#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/expected.hpp"
#include "net/connector.hpp"
#include "net/h2_session.hpp"
#include "net/http1_connection.hpp"

namespace net {

// The connections an I/O thread keeps to chat services between calls: idle HTTP/1.1
// connections, and HTTP/2 sessions that any number of calls share. Keyed by Route::key().
//
// The thread's connections, HTTP/1.1 (busy and idle) and HTTP/2 alike, are bounded by its share
// of half the process's open-files limit, so that callers' connections always have the other
// half. A call that finds the bound reached waits, until its deadline, for a connection to come
// back.
class ConnectionPool {
 public:
  static ConnectionPool& ofThisThread();

  // What a call goes out on: a session to the route that takes a new stream, else a kept
  // connection to the route (the most recently used one that is still open), else neither:
  // room has then been made for the caller to open a connection, and the caller reports it
  // with `connected`, and with `closed` if that fails or the connection is not kept.
  //
  // While a new HTTPS connection to a route is being opened, further calls to it wait for that
  // one rather than open their own, unless the route is known to speak HTTP/1.1 and a TLS
  // session for it is kept, or one of its HTTP/2 sessions has the server's limit and takes no
  // more streams: it may carry them all (HTTP/2), or give them a session to resume.
  // They wait until it has the server's SETTINGS (HTTP/2) or has given a session, at most twice
  // as long again as it took to open, and never past their deadline: `waitTimedOut` then.
  struct Taken {
    std::shared_ptr<H2Session> session;
    std::unique_ptr<Http1Connection> connection;
    std::uint64_t opening = 0;  // set when the caller opens the route's awaited connection
    bool waitTimedOut = false;
  };
  boost::asio::awaitable<core::Expected<Taken>> take(const std::string& key,
                                                     Clock::time_point deadline);
  // The caller of `take` opened a connection (or failed to: null).
  void connected(const std::string& key, std::uint64_t opening, const NewConnection* connection);
  // The first exchange on the connection that `opening` opened has ended.
  void settled(const std::string& key, std::uint64_t opening);
  // Keeps a connection whose exchange left it reusable. Kept connections are closed once idle
  // for 30 s, by a sweep that runs every 10 s while there are any.
  void keep(const std::string& key, std::unique_ptr<Http1Connection> connection);
  // One of the thread's connections is gone (or was never opened).
  void closed();

  // A session that takes new streams, or null.
  std::shared_ptr<H2Session> session(const std::string& key);
  // Keeps a new session, in the place `take` made for it, until the session is finished or has
  // been idle for 30 s; it is then closed.
  void addSession(const std::string& key, std::shared_ptr<H2Session> session);

 private:
  ConnectionPool();
  std::unique_ptr<Http1Connection> takeIdle(const std::string& key);
  bool closeIdleOfAnotherRoute();
  bool closeIdleSession();
  void dropIdle(std::vector<std::unique_ptr<Http1Connection>>& idle, std::size_t count);
  bool waitsForOpening(const std::string& key);
  boost::asio::awaitable<bool> waitForOpening(const std::string& key, Clock::time_point deadline);
  std::uint64_t startOpening(const std::string& key);
  void endOpening(const std::string& key, std::uint64_t id);
  void endOpenedOpening(const std::string& key);
  void wakeOpeningWaiters(const std::string& key);
  void wakeOneWaiter();
  bool wakeWaiterFor(const std::string& key);
  void sweepLater(const boost::asio::any_io_executor& executor);
  void sweep();
  bool sweepSessions(Clock::time_point oldest);

  std::size_t bound_;
  std::size_t open_ = 0;  // busy and idle
  std::unordered_map<std::string, std::vector<std::unique_ptr<Http1Connection>>> idle_;
  struct Waiter {
    const std::string* key;
    boost::asio::steady_timer* signal;
  };
  class QueuedWaiter;
  std::deque<Waiter> waiters_;
  std::unique_ptr<boost::asio::steady_timer> sweeper_;  // set while a sweep is due
  std::unordered_map<std::string, std::vector<std::shared_ptr<H2Session>>> sessions_;
  // HTTPS connections being opened, by route; the routes whose last new connection chose
  // HTTP/1.1, and whether they gave a session the last time one was awaited.
  struct Opening {
    std::uint64_t id;
    Clock::time_point started;
    std::optional<Clock::time_point> waitEnds;  // once open, until what it is awaited for comes
    std::vector<boost::asio::steady_timer*> waiters;
  };
  std::unordered_map<std::string, Opening> openings_;
  std::uint64_t openingsStarted_ = 0;
  std::unordered_map<std::string, bool> http1Routes_;
};

}  // namespace net
