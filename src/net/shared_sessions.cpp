/*
 * Keeps HTTP/2 sessions in lists by key and hands out one that can take another stream. Every path
 * that drops a session closes it first, so none leaves the map still open. Lookups prune one key's
 * list, while a sweep over all keys also closes those idle too long. A list may be left empty in
 * between, and the methods here allow for that.
 */
#include "net/shared_sessions.hpp"

#include <algorithm>
#include <chrono>

namespace net {
namespace {

// As for kept HTTP/1.1 connections: well below the idle time-outs of common servers.
constexpr auto kMaxIdleTime = std::chrono::seconds(30);

// Closes a session that will take no more calls, or has been idle since before `oldest`.
bool closedUnlessUseful(H2Session& session, Clock::time_point oldest) {
  std::optional<Clock::time_point> idle = session.idleSince();
  if (!session.finished() && !(idle && *idle < oldest)) return false;
  session.close();
  return true;
}

}  // namespace

std::shared_ptr<H2Session> SharedSessions::find(const std::string& key) {
  auto found = kept_.find(key);
  if (found == kept_.end()) return nullptr;
  Kept& sessions = found->second;
  std::erase_if(sessions, [](const auto& session) {
    // No idle time is earlier than the minimum time point, so a lookup closes only finished
    // sessions, never merely idle ones.
    return closedUnlessUseful(*session, Clock::time_point::min());
  });
  for (const auto& session : sessions) {
    // A session that is full but not finished is passed over and stays in the list, as its streams
    // may still be running.
    if (session->acceptsStreams()) return session;
  }
  if (sessions.empty()) kept_.erase(found);
  return nullptr;
}

bool SharedSessions::anyHasServerSettings(const std::string& key) const {
  auto found = kept_.find(key);
  return found != kept_.end() &&
         std::any_of(found->second.begin(), found->second.end(),
                     [](const auto& session) { return session->hasServerSettings(); });
}

void SharedSessions::add(const std::string& key, std::shared_ptr<H2Session> session) {
  kept_[key].push_back(std::move(session));
}

bool SharedSessions::closeOneIdle() {
  for (auto& [key, sessions] : kept_) {
    auto idle = std::find_if(sessions.begin(), sessions.end(),
                             [](const auto& session) { return session->idleSince().has_value(); });
    if (idle != sessions.end()) {
      (*idle)->close();
      // An emptied list keeps its key here; the next closeStale or find for that key removes it.
      sessions.erase(idle);
      return true;
    }
  }
  return false;
}

bool SharedSessions::closeStale() {
  // With the clock at 100 s the limit is 70 s: a session idle since 69 s is closed, one idle since
  // 71 s stays.
  Clock::time_point oldest = now_() - kMaxIdleTime;
  bool closed = false;
  for (auto entry = kept_.begin(); entry != kept_.end();) {
    closed |= std::erase_if(entry->second, [&](const auto& session) {
                return closedUnlessUseful(*session, oldest);
              }) > 0;
    // Erasing gives the next valid entry, so the walk survives the removal.
    entry = entry->second.empty() ? kept_.erase(entry) : std::next(entry);
  }
  return closed;
}

std::optional<boost::asio::any_io_executor> SharedSessions::anyExecutor() {
  for (auto& [key, sessions] : kept_) {
    // The check is needed because front() on an empty list is undefined.
    if (!sessions.empty()) return sessions.front()->executor();
  }
  return std::nullopt;
}

}  // namespace net
