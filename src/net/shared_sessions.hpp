#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/h2_session.hpp"
#include "net/time_source.hpp"

namespace net {

// The HTTP/2 sessions an I/O thread shares between its calls, by approach key, from the time
// their connection is up until they will take no more calls or have been idle for 30 s: they
// are then closed (GOAWAY first). A session gives its place back itself, once it has closed.
class SharedSessions {
 public:
  explicit SharedSessions(TimeSource now) : now_(std::move(now)) {}

  // A session to `key` that takes a new stream, or null. Those that will take no more calls
  // are closed on the way.
  std::shared_ptr<H2Session> find(const std::string& key);
  // Whether a session to `key` knows the server's limit on streams (and, not found by `find`,
  // has reached it).
  bool anyHasServerSettings(const std::string& key) const;
  void add(const std::string& key, std::shared_ptr<H2Session> session);
  // Closes one session with no call in flight, to make room: false when there is none.
  bool closeOneIdle();
  // Closes those that will take no more calls or have been idle for 30 s or more: whether any
  // was closed.
  bool closeStale();

  // The executor of a kept session, for the sweep's timer: empty when none is kept.
  std::optional<boost::asio::any_io_executor> anyExecutor();

 private:
  using Kept = std::vector<std::shared_ptr<H2Session>>;

  TimeSource now_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace net
