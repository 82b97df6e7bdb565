#include "net/connection_pool.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "net/tls_sessions.hpp"

namespace net {
namespace asio = boost::asio;
namespace {

// Idle connections kept per chat service and thread: enough for a burst, bounded for a storm
// that opened thousands.
constexpr std::size_t kMaxIdlePerRoute = 256;
// Well below the idle time-outs of common servers, so that a kept connection is rarely closed
// by the server just as a call takes it.
constexpr auto kMaxIdleTime = std::chrono::seconds(30);
constexpr auto kSweepEvery = std::chrono::seconds(10);
// Routes remembered to speak HTTP/1.1 over TLS, per thread.
constexpr std::size_t kMaxKnownRoutes = 256;
// Descriptors left aside for listening, logging, the event loops and name lookups.
constexpr rlim_t kReservedDescriptors = 64;

std::size_t connectionBound() {
  rlimit limit{};
  rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  if (files == RLIM_INFINITY) files = 1 << 20;
  rlim_t usable = files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, usable / 2 / threads);
}

// Closes a session that will take no more calls, or has been idle since before `oldest`.
bool closedUnlessUseful(H2Session& session, Clock::time_point oldest) {
  std::optional<Clock::time_point> idle = session.idleSince();
  if (!session.finished() && !(idle && *idle < oldest)) return false;
  session.close();
  return true;
}

}  // namespace

ConnectionPool::ConnectionPool() : bound_(connectionBound()) {
  // A session kept for a route whose new HTTP/1.1 connection was awaited for one ends the wait.
  // (An HTTP/2 connection's wait ends with the server's SETTINGS instead.)
  TlsSessions::ofThisThread().whenKept([this](const std::string& key) {
    auto http1 = http1Routes_.find(key);
    if (http1 == http1Routes_.end()) return;
    http1->second = true;
    endOpenedOpening(key);
  });
}

ConnectionPool& ConnectionPool::ofThisThread() {
  thread_local ConnectionPool pool;
  return pool;
}

// A waiting call's place in the queue, left on every way out of its frame: the queue holds
// pointers into the frame.
class ConnectionPool::QueuedWaiter {
 public:
  QueuedWaiter(std::deque<Waiter>& queue, Waiter waiter) : queue_(queue), signal_(waiter.signal) {
    queue_.push_back(waiter);
  }
  ~QueuedWaiter() {
    std::erase_if(queue_, [this](const Waiter& waiter) { return waiter.signal == signal_; });
  }
  QueuedWaiter(const QueuedWaiter&) = delete;
  QueuedWaiter& operator=(const QueuedWaiter&) = delete;

 private:
  std::deque<Waiter>& queue_;
  asio::steady_timer* signal_;
};

asio::awaitable<core::Expected<ConnectionPool::Taken>> ConnectionPool::take(
    const std::string& key, Clock::time_point deadline) {
  while (true) {
    if (std::shared_ptr<H2Session> shared = session(key)) co_return Taken{std::move(shared), {}};
    if (std::unique_ptr<Http1Connection> kept = takeIdle(key)) co_return Taken{{}, std::move(kept)};
    if (waitsForOpening(key)) {
      if (!co_await waitForOpening(key, deadline)) {
        Taken timedOut;
        timedOut.waitTimedOut = true;
        co_return timedOut;
      }
      continue;
    }
    if (open_ < bound_ || closeIdleOfAnotherRoute()) {
      ++open_;
      Taken room;
      room.opening = startOpening(key);
      co_return room;
    }
    closeIdleSession();  // its place comes back once it has said GOAWAY and closed
    asio::steady_timer signal(co_await asio::this_coro::executor, deadline);
    QueuedWaiter queued(waiters_, {&key, &signal});
    auto [error] = co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!error) {
      co_return core::Error{"timed out (5 s call limit) waiting for a free connection (" +
                            std::to_string(bound_) + " open on this thread)"};
    }
  }
}

bool ConnectionPool::waitsForOpening(const std::string& key) {
  auto opening = openings_.find(key);
  if (opening == openings_.end()) return false;
  // A session of the route that knows the server's limit takes no more streams: the opening
  // would not carry this call either, and queueing behind it would open the connections the
  // route needs one at a time.
  if (auto sessions = sessions_.find(key);
      sessions != sessions_.end() &&
      std::any_of(sessions->second.begin(), sessions->second.end(),
                  [](const auto& session) { return session->hasServerSettings(); })) {
    return false;
  }
  auto http1 = http1Routes_.find(key);
  if (opening->second.waitEnds && Clock::now() >= *opening->second.waitEnds) {
    if (http1 != http1Routes_.end()) http1->second = false;  // as in `settled`
    endOpening(key, opening->second.id);
    return false;
  }
  if (http1 == http1Routes_.end()) return true;  // unknown, or HTTP/2
  return http1->second && !TlsSessions::ofThisThread().holds(key);
}

// Whether the call may look again: false once its deadline has passed.
asio::awaitable<bool> ConnectionPool::waitForOpening(const std::string& key,
                                                     Clock::time_point deadline) {
  Opening& opening = openings_.at(key);
  std::uint64_t id = opening.id;
  asio::steady_timer wake(co_await asio::this_coro::executor,
                          std::min(deadline, opening.waitEnds.value_or(deadline)));
  opening.waiters.push_back(&wake);
  auto [error] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (auto still = openings_.find(key); still != openings_.end() && still->second.id == id) {
    std::erase(still->second.waiters, &wake);
  }
  co_return error || Clock::now() < deadline;
}

// Only HTTPS connections are awaited, and only the first of those opened at once to a route.
std::uint64_t ConnectionPool::startOpening(const std::string& key) {
  if (!key.starts_with("https://") || openings_.count(key)) return 0;
  std::uint64_t id = ++openingsStarted_;
  openings_.emplace(key, Opening{id, Clock::now(), std::nullopt, {}});
  return id;
}

void ConnectionPool::connected(const std::string& key, std::uint64_t opening,
                               const NewConnection* connection) {
  if (connection && connection->http1 && key.starts_with("https://")) {
    if (http1Routes_.size() >= kMaxKnownRoutes) http1Routes_.clear();
    http1Routes_.emplace(key, true);
  } else if (connection) {
    http1Routes_.erase(key);
  }
  auto found = openings_.find(key);
  if (found == openings_.end() || found->second.id != opening) return;
  bool waitOver = !connection || (connection->http2 ? connection->http2->hasServerSettings() ||
                                                          connection->http2->finished()
                                                    : TlsSessions::ofThisThread().holds(key));
  if (waitOver) {
    endOpening(key, opening);
    return;
  }
  // An HTTP/2 server's first frame is its SETTINGS: they come, or the connection closes. A TLS
  // 1.3 server sends its session right after the handshake, a round trip later: well within
  // twice the time the connection took to open (two round trips and more), or not at all.
  Clock::time_point now = Clock::now();
  found->second.waitEnds =
      connection->http2 ? Clock::time_point::max() : now + 2 * (now - found->second.started);
  wakeOpeningWaiters(key);
}

void ConnectionPool::settled(const std::string& key, std::uint64_t opening) {
  auto found = openings_.find(key);
  if (found == openings_.end() || found->second.id != opening) return;
  auto http1 = http1Routes_.find(key);
  if (http1 != http1Routes_.end() && !TlsSessions::ofThisThread().holds(key)) {
    http1->second = false;  // no session came: later connections do not wait for one
  }
  endOpening(key, opening);
}

void ConnectionPool::endOpening(const std::string& key, std::uint64_t id) {
  auto found = openings_.find(key);
  if (found == openings_.end() || found->second.id != id) return;
  wakeOpeningWaiters(key);
  openings_.erase(found);
}

// Ends the wait for the route's opening once its connection is open.
void ConnectionPool::endOpenedOpening(const std::string& key) {
  auto opening = openings_.find(key);
  if (opening != openings_.end() && opening->second.waitEnds) endOpening(key, opening->second.id);
}

void ConnectionPool::wakeOpeningWaiters(const std::string& key) {
  for (asio::steady_timer* waiter : openings_.at(key).waiters) waiter->cancel();
}

std::unique_ptr<Http1Connection> ConnectionPool::takeIdle(const std::string& key) {
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& idle = found->second;
  Clock::time_point now = Clock::now();
  while (!idle.empty()) {
    std::unique_ptr<Http1Connection> connection = std::move(idle.back());
    idle.pop_back();
    connection->kept.release();
    // However short its rest, a connection the server has closed or written to since is not
    // taken: what it sent would be read as the next call's answer.
    if (connection->idleSince > now - kMaxIdleTime && connection->quiet()) return connection;
    --open_;
  }
  idle_.erase(found);
  return nullptr;
}

bool ConnectionPool::closeIdleOfAnotherRoute() {
  for (auto& [key, idle] : idle_) {
    if (!idle.empty()) {
      dropIdle(idle, 1);
      return true;
    }
  }
  return false;
}

void ConnectionPool::dropIdle(std::vector<std::unique_ptr<Http1Connection>>& idle,
                              std::size_t count) {
  idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count));
  open_ -= count;
}

void ConnectionPool::keep(const std::string& key, std::unique_ptr<Http1Connection> connection) {
  auto& idle = idle_[key];
  if (idle.size() >= kMaxIdlePerRoute) dropIdle(idle, 1);  // the oldest
  connection->idleSince = Clock::now();
  connection->kept.hold();
  sweepLater(connection->executor());
  idle.push_back(std::move(connection));
  wakeOneWaiter();
}

void ConnectionPool::sweepLater(const asio::any_io_executor& executor) {
  if (sweeper_) return;
  sweeper_ = std::make_unique<asio::steady_timer>(executor, kSweepEvery);
  // The pool lives as long as its thread, and only that thread runs the handlers it leaves.
  sweeper_->async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // the thread is ending
    sweeper_.reset();
    sweep();
  });
}

// Closes what has been idle too long; runs again while connections or sessions are kept.
void ConnectionPool::sweep() {
  Clock::time_point oldest = Clock::now() - kMaxIdleTime;
  std::size_t before = open_;
  std::optional<asio::any_io_executor> executor;
  for (auto entry = idle_.begin(); entry != idle_.end();) {
    auto& idle = entry->second;  // oldest first
    auto fresh = std::find_if(idle.begin(), idle.end(),
                              [&](const auto& kept) { return kept->idleSince > oldest; });
    dropIdle(idle, static_cast<std::size_t>(fresh - idle.begin()));
    if (idle.empty()) {
      entry = idle_.erase(entry);
      continue;
    }
    executor = idle.front()->executor();
    ++entry;
  }
  bool sessionsClosed = sweepSessions(oldest);
  if (open_ < before || sessionsClosed) malloc_trim(0);  // what the closed ones held goes back
  if (!executor && !sessions_.empty()) executor = sessions_.begin()->second.front()->executor();
  if (executor) sweepLater(*executor);
}

// Whether any session was closed.
bool ConnectionPool::sweepSessions(Clock::time_point oldest) {
  bool closed = false;
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    closed |= std::erase_if(entry->second, [&](const auto& session) {
                return closedUnlessUseful(*session, oldest);
              }) > 0;
    entry = entry->second.empty() ? sessions_.erase(entry) : std::next(entry);
  }
  return closed;
}

bool ConnectionPool::closeIdleSession() {
  for (auto& [key, sessions] : sessions_) {
    auto idle = std::find_if(sessions.begin(), sessions.end(),
                             [](const auto& session) { return session->idleSince().has_value(); });
    if (idle != sessions.end()) {
      (*idle)->close();
      sessions.erase(idle);
      return true;
    }
  }
  return false;
}

void ConnectionPool::closed() {
  --open_;
  wakeOneWaiter();
}

// Leaves the queue as it is woken, so that the next release wakes the next waiter.
void ConnectionPool::wakeOneWaiter() {
  if (waiters_.empty()) return;
  waiters_.front().signal->cancel();
  waiters_.pop_front();
}

bool ConnectionPool::wakeWaiterFor(const std::string& key) {
  auto waiter = std::find_if(waiters_.begin(), waiters_.end(),
                             [&](const Waiter& waiting) { return *waiting.key == key; });
  if (waiter == waiters_.end()) return false;
  waiter->signal->cancel();
  waiters_.erase(waiter);
  return true;
}

std::shared_ptr<H2Session> ConnectionPool::session(const std::string& key) {
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return nullptr;
  auto& sessions = found->second;
  std::erase_if(sessions, [](const auto& session) {
    return closedUnlessUseful(*session, Clock::time_point::min());
  });
  for (const auto& session : sessions) {
    if (session->acceptsStreams()) return session;
  }
  if (sessions.empty()) sessions_.erase(found);
  return nullptr;
}

void ConnectionPool::addSession(const std::string& key, std::shared_ptr<H2Session> session) {
  session->whenClosed([this, key] {
    endOpenedOpening(key);
    closed();
  });
  // A free stream is for a call to the same route; an idle session is room for any other. The
  // server's SETTINGS end the wait of calls that waited for this connection to open.
  session->whenRoomForStreams([this, key, roomy = session.get()] {
    endOpenedOpening(key);
    if (!wakeWaiterFor(key) && roomy->idleSince()) wakeOneWaiter();
  });
  sweepLater(session->executor());
  sessions_[key].push_back(std::move(session));
}

}  // namespace net
