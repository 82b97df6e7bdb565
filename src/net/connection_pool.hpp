#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/h2_session.hpp"
#include "net/http1_connection.hpp"

namespace net {

// The connections an I/O thread keeps to chat services between calls: idle HTTP/1.1
// connections, and HTTP/2 sessions that any number of calls share. Keyed by Route::key().
class ConnectionPool {
 public:
  static ConnectionPool& ofThisThread();

  // The most recently used idle connection still open, or null.
  std::unique_ptr<Http1Connection> takeIdle(const std::string& key);
  // Keeps a connection whose exchange left it reusable.
  void keep(const std::string& key, std::unique_ptr<Http1Connection> connection);

  // A session that takes new streams, or null.
  std::shared_ptr<H2Session> session(const std::string& key);
  void addSession(const std::string& key, std::shared_ptr<H2Session> session);

 private:
  std::unordered_map<std::string, std::vector<std::unique_ptr<Http1Connection>>> idle_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<H2Session>>> sessions_;
};

}  // namespace net
