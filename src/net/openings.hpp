#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/connector.hpp"
#include "net/http1_services.hpp"
#include "net/time_source.hpp"

namespace net {

// The HTTPS connections an I/O thread is opening, by approach key, and the calls that wait for
// one rather than open their own: it may carry them all (HTTP/2), or give them a TLS session to
// resume (HTTP/1.1). Only the first connection opened at once to a key is awaited. Its calls
// wait until it has the server's SETTINGS (HTTP/2) or has given a session, at most twice as long
// again as it took to open, and never past their deadline.
class Openings {
 public:
  using HoldsTlsSession = std::function<bool(const std::string& key)>;

  Openings(Http1Services& http1, HoldsTlsSession holdsTlsSession, TimeSource now)
      : http1_(http1), holdsTlsSession_(std::move(holdsTlsSession)), now_(std::move(now)) {}

  // Whether a call to `key` that found no connection waits for the one being opened. It does
  // not when a session to `key` has the server's limit (`sessionAtLimit`): the opening would
  // not carry the call either, and waiting for it would open the connections the key needs one
  // at a time. Nor when the service is known to speak HTTP/1.1 and a TLS session for it is kept,
  // or gave none the last time.
  bool awaited(const std::string& key, bool sessionAtLimit);
  // Waits for the opening to `key` to be up or over: false once `deadline` has passed.
  boost::asio::awaitable<bool> waitFor(const std::string& key, Clock::time_point deadline);

  // A call starts opening a connection to `key`: the opening, or 0 when it is not awaited.
  std::uint64_t start(const std::string& key);
  // The call that started `opening` has its connection up (or failed to: null). The calls that
  // waited for it look again.
  void connected(const std::string& key, std::uint64_t opening, const NewConnection* connection);
  // The first exchange on the connection `opening` opened has ended.
  void settled(const std::string& key, std::uint64_t opening);
  // What the opened connection to `key` was awaited for has come, or will not: its server's
  // SETTINGS, or it closed.
  void arrived(const std::string& key);
  // A TLS session was kept for `key`: what a service known to speak HTTP/1.1 is awaited for.
  void tlsSessionKept(const std::string& key);

 private:
  struct Opening {
    std::uint64_t id;
    Clock::time_point started;
    std::optional<Clock::time_point> waitEnds;  // once open, until what it is awaited for comes
    std::vector<boost::asio::steady_timer*> waiters;
  };
  class Waiting;

  void end(const std::string& key, std::uint64_t id);
  static void wake(Opening& opening);

  Http1Services& http1_;
  HoldsTlsSession holdsTlsSession_;
  TimeSource now_;
  std::unordered_map<std::string, Opening> openings_;
  std::uint64_t started_ = 0;
};

}  // namespace net
