/*
 * Keeps idle connections in one vector per key, ordered by age because `keep` only appends. `take`
 * works from the back, while the closing methods cut from the front. Closing a connection gives
 * its place back to the budget; handing one out through `take` does not, so the place goes with
 * it.
 */
#include "net/idle_connections.hpp"

#include <algorithm>
#include <chrono>

namespace net {
namespace {

// Enough for a burst, bounded for a storm that opened thousands.
constexpr std::size_t kMaxIdlePerKey = 256;
// Well below the idle time-outs of common servers, so that a kept connection is rarely closed
// by the server just as a call takes it.
constexpr auto kMaxIdleTime = std::chrono::seconds(30);

}  // namespace

std::unique_ptr<Http1Connection> IdleConnections::take(const std::string& key) {
  auto found = kept_.find(key);
  if (found == kept_.end()) return nullptr;
  Kept& kept = found->second;
  Clock::time_point now = now_();
  while (!kept.empty()) {
    std::unique_ptr<Http1Connection> connection = std::move(kept.back());
    kept.pop_back();
    connection->kept.release();
    // Age is tested first, which spares `quiet` its system call on a connection that is too old
    // anyway.
    if (connection->idleSince > now - kMaxIdleTime && connection->quiet()) return connection;
    budget_.giveBack();
  }
  kept_.erase(found);
  return nullptr;
}

void IdleConnections::keep(const std::string& key, std::unique_ptr<Http1Connection> connection) {
  Kept& kept = kept_[key];
  if (kept.size() >= kMaxIdlePerKey) close(kept, 1);
  connection->idleSince = now_();
  connection->kept.hold();
  kept.push_back(std::move(connection));
}

bool IdleConnections::closeOne() {
  for (auto& [key, kept] : kept_) {
    // A key can be left with an empty vector after `take` or `closeOne` removed its last
    // connection; `closeStale` erases such entries.
    if (!kept.empty()) {
      close(kept, 1);
      return true;
    }
  }
  return false;
}

bool IdleConnections::closeStale() {
  Clock::time_point oldest = now_() - kMaxIdleTime;
  bool closed = false;
  for (auto entry = kept_.begin(); entry != kept_.end();) {
    Kept& kept = entry->second;
    // Oldest come first, so the first fresh one ends the stale run: idle for 40, 31 and 5 s gives
    // `stale` 2.
    auto fresh = std::find_if(kept.begin(), kept.end(), [&](const auto& connection) {
      return connection->idleSince > oldest;
    });
    auto stale = static_cast<std::size_t>(fresh - kept.begin());
    close(kept, stale);
    closed |= stale > 0;
    entry = kept.empty() ? kept_.erase(entry) : std::next(entry);
  }
  return closed;
}

std::optional<boost::asio::any_io_executor> IdleConnections::anyExecutor() {
  for (auto& [key, kept] : kept_) {
    if (!kept.empty()) return kept.front()->executor();
  }
  return std::nullopt;
}

// `oldest` must not exceed the vector's size.
void IdleConnections::close(Kept& kept, std::size_t oldest) {
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(oldest));
  budget_.giveBack(oldest);
}

}  // namespace net
