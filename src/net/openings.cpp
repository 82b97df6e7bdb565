#include "net/openings.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/as_tuple.hpp"

namespace net {
namespace asio = boost::asio;

// A call's wait for an opening, left on every way out of its frame: the opening holds a
// pointer into the frame.
class Openings::Waiting {
 public:
  Waiting(Openings& openings, const std::string& key, asio::steady_timer& wake)
      : openings_(openings), key_(key), id_(openings.openings_.at(key).id), wake_(&wake) {
    openings_.openings_.at(key).waiters.push_back(wake_);
  }
  ~Waiting() {
    auto still = openings_.openings_.find(key_);
    if (still != openings_.openings_.end() && still->second.id == id_) {
      std::erase(still->second.waiters, wake_);
    }
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Openings& openings_;
  const std::string& key_;
  std::uint64_t id_;
  asio::steady_timer* wake_;
};

bool Openings::awaited(const std::string& key, bool sessionAtLimit) {
  auto opening = openings_.find(key);
  if (opening == openings_.end() || sessionAtLimit) return false;
  if (opening->second.waitEnds && now_() >= *opening->second.waitEnds) {
    http1_.recordSession(key, false);  // as when settled without one
    end(key, opening->second.id);
    return false;
  }
  std::optional<bool> gaveSession = http1_.gaveSession(key);
  if (!gaveSession) return true;  // unknown, or HTTP/2
  return *gaveSession && !holdsTlsSession_(key);
}

asio::awaitable<bool> Openings::waitFor(const std::string& key, Clock::time_point deadline) {
  const Opening& opening = openings_.at(key);
  asio::steady_timer wake(co_await asio::this_coro::executor,
                          std::min(deadline, opening.waitEnds.value_or(deadline)));
  Waiting waiting(*this, key, wake);
  auto [error] = co_await wake.async_wait(core::kAsTuple);
  co_return error || now_() < deadline;
}

std::uint64_t Openings::start(const std::string& key) {
  if (!key.starts_with("https://") || openings_.count(key)) return 0;
  std::uint64_t id = ++started_;
  openings_.emplace(key, Opening{id, now_(), std::nullopt, {}});
  return id;
}

void Openings::connected(const std::string& key, std::uint64_t opening,
                         const NewConnection* connection) {
  if (connection) http1_.chose(key, connection->http1 && key.starts_with("https://"));
  auto found = openings_.find(key);
  if (found == openings_.end() || found->second.id != opening) return;
  bool waitOver = !connection || (connection->http2 ? connection->http2->hasServerSettings() ||
                                                          connection->http2->finished()
                                                    : holdsTlsSession_(key));
  if (waitOver) {
    end(key, opening);
    return;
  }
  // An HTTP/2 server's first frame is its SETTINGS: they come, or the connection closes. A TLS
  // 1.3 server sends its session right after the handshake, a round trip later: well within
  // twice the time the connection took to open (two round trips and more), or not at all.
  Clock::time_point now = now_();
  found->second.waitEnds =
      connection->http2 ? Clock::time_point::max() : now + 2 * (now - found->second.started);
  wake(found->second);
}

void Openings::settled(const std::string& key, std::uint64_t opening) {
  auto found = openings_.find(key);
  if (found == openings_.end() || found->second.id != opening) return;
  // No session came: later connections do not wait for one.
  if (!holdsTlsSession_(key)) http1_.recordSession(key, false);
  end(key, opening);
}

void Openings::arrived(const std::string& key) {
  auto opening = openings_.find(key);
  if (opening != openings_.end() && opening->second.waitEnds) end(key, opening->second.id);
}

void Openings::tlsSessionKept(const std::string& key) {
  if (http1_.recordSession(key, true)) arrived(key);
}

void Openings::end(const std::string& key, std::uint64_t id) {
  auto found = openings_.find(key);
  if (found == openings_.end() || found->second.id != id) return;
  wake(found->second);
  openings_.erase(found);
}

void Openings::wake(Opening& opening) {
  for (asio::steady_timer* waiter : opening.waiters) waiter->cancel();
}

}  // namespace net
