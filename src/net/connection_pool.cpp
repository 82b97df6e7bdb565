#include "net/connection_pool.hpp"

#include <algorithm>
#include <chrono>

namespace net {
namespace {

// Idle connections kept per chat service and thread: enough for a burst, bounded for a storm
// that opened thousands.
constexpr std::size_t kMaxIdlePerRoute = 256;
// Well below the idle time-outs of common servers, so that a kept connection is rarely closed
// by the server just as a call takes it.
constexpr auto kMaxIdleTime = std::chrono::seconds(30);
constexpr std::size_t kMaxSessionsPerRoute = 8;
// A connection back from a call this recently is taken without first checking that the server
// has not closed it: servers keep connections idle for seconds, and at thousands of alerts a
// second the check would be a system call per alert.
constexpr auto kFreshIdleTime = std::chrono::seconds(1);

}  // namespace

ConnectionPool& ConnectionPool::ofThisThread() {
  thread_local ConnectionPool pool;
  return pool;
}

std::unique_ptr<Http1Connection> ConnectionPool::takeIdle(const std::string& key) {
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& idle = found->second;
  Clock::time_point now = Clock::now();
  while (!idle.empty()) {
    std::unique_ptr<Http1Connection> connection = std::move(idle.back());
    idle.pop_back();
    if (connection->idleSince > now - kFreshIdleTime) return connection;
    if (connection->idleSince > now - kMaxIdleTime && connection->quiet()) return connection;
  }
  idle_.erase(found);
  return nullptr;
}

void ConnectionPool::keep(const std::string& key, std::unique_ptr<Http1Connection> connection) {
  auto& idle = idle_[key];
  Clock::time_point now = Clock::now();
  // Oldest first: drop those past their time, and the oldest when the route has too many.
  auto stale = std::find_if(idle.begin(), idle.end(), [&](const auto& kept) {
    return kept->idleSince > now - kMaxIdleTime;
  });
  idle.erase(idle.begin(), stale);
  if (idle.size() >= kMaxIdlePerRoute) idle.erase(idle.begin());
  connection->idleSince = now;
  idle.push_back(std::move(connection));
}

std::shared_ptr<H2Session> ConnectionPool::session(const std::string& key) {
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return nullptr;
  for (const auto& session : found->second) {
    if (session->acceptsStreams()) return session;
  }
  return nullptr;
}

void ConnectionPool::addSession(const std::string& key, std::shared_ptr<H2Session> session) {
  auto& sessions = sessions_[key];
  std::erase_if(sessions, [](const auto& kept) { return !kept->acceptsStreams(); });
  if (sessions.size() >= kMaxSessionsPerRoute) sessions.erase(sessions.begin());
  sessions.push_back(std::move(session));
}

}  // namespace net
