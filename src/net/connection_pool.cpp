#include "net/connection_pool.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "net/freed_memory.hpp"
#include "net/tls_sessions.hpp"

namespace net {
namespace asio = boost::asio;
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(10);

// The thread's pool follows the TLS sessions the thread keeps.
class PoolOfThisThread : public ConnectionPool {
 public:
  PoolOfThisThread()
      : ConnectionPool(
            {DescriptorBudget::shareOfThisThread(), steadyNow, connect,
             [](const std::string& key) { return TlsSessions::ofThisThread().holds(key); },
             kSweepEvery}) {
    TlsSessions::ofThisThread().whenKept([this](const std::string& key) { tlsSessionKept(key); });
  }
};

}  // namespace

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      key_(std::move(other.key_)),
      opening_(other.opening_),
      session_(std::move(other.session_)),
      connection_(std::move(other.connection_)) {}

ConnectionLease::~ConnectionLease() {
  if (pool_) pool_->release(*this);
}

ConnectionPool& ConnectionPool::ofThisThread() {
  thread_local PoolOfThisThread pool;
  return pool;
}

ConnectionPool::ConnectionPool(Setup setup)
    : setup_(std::move(setup)),
      budget_(setup_.places, setup_.now),
      idle_(budget_, setup_.now),
      sessions_(setup_.now),
      openings_(http1_, setup_.holdsTlsSession, setup_.now) {}

asio::awaitable<core::Expected<ConnectionLease>> ConnectionPool::take(const Approach& approach,
                                                                      Clock::time_point deadline) {
  std::string key = approach.key();
  while (true) {
    if (std::shared_ptr<H2Session> shared = sessions_.find(key)) {
      co_return ConnectionLease(std::move(shared));
    }
    if (std::unique_ptr<Http1Connection> kept = idle_.take(key)) {
      ConnectionLease lease(*this, std::move(key), 0);
      lease.connection_ = std::move(kept);
      co_return std::move(lease);
    }
    if (openings_.awaited(key, sessions_.anyHasServerSettings(key))) {
      if (!co_await openings_.waitFor(key, deadline)) co_return connectTimeout(approach);
      continue;
    }
    if (!budget_.full() || idle_.closeOne()) {
      budget_.take();
      co_return co_await open(approach, std::move(key), deadline);
    }
    sessions_.closeOneIdle();  // its place comes back once it has said GOAWAY and closed
    if (!co_await budget_.waitInLine(key, deadline)) {
      co_return core::Error{"timed out (5 s call limit) waiting for a free connection (" +
                            std::to_string(budget_.places()) + " open on this thread)"};
    }
  }
}

// Opens a connection in the place taken for it; a connection that cannot be had leaves its
// lease holding nothing but the place, which lets it go.
asio::awaitable<core::Expected<ConnectionLease>> ConnectionPool::open(const Approach& approach,
                                                                      std::string key,
                                                                      Clock::time_point deadline) {
  std::uint64_t opening = openings_.start(key);
  ConnectionLease lease(*this, std::move(key), opening);
  core::Expected<NewConnection> fresh = co_await setup_.connect(approach, deadline);
  if (!fresh) co_return fresh.error();
  // Calls woken by this run only once this one waits: the session is in the pool by then.
  openings_.connected(lease.key_, opening, &*fresh);
  if (fresh->http2) {
    addSession(lease.key_, fresh->http2);  // the place goes with the session
    lease.pool_ = nullptr;
    lease.session_ = std::move(fresh->http2);
  } else {
    lease.connection_ = std::move(fresh->http1);
  }
  co_return std::move(lease);
}

void ConnectionPool::addSession(const std::string& key, std::shared_ptr<H2Session> session) {
  session->whenClosed([this, key] {
    openings_.arrived(key);
    closed();
  });
  // A free stream is for a call to the same key; an idle session is room for any other. The
  // server's SETTINGS end the wait of calls that waited for this connection to open.
  session->whenRoomForStreams([this, key, roomy = session.get()] {
    openings_.arrived(key);
    if (!budget_.wakeOneFor(key) && roomy->idleSince()) budget_.wakeOne();
  });
  sweepLater(session->executor());
  sessions_.add(key, std::move(session));
}

void ConnectionPool::release(ConnectionLease& lease) {
  if (!lease.connection_) {
    openings_.connected(lease.key_, lease.opening_, nullptr);
    closed();
    return;
  }
  if (lease.opening_) openings_.settled(lease.key_, lease.opening_);
  if (!lease.connection_->reusable()) {
    lease.connection_.reset();
    closed();
    return;
  }
  sweepLater(lease.connection_->executor());
  idle_.keep(lease.key_, std::move(lease.connection_));
  budget_.wakeOne();
}

// One of the thread's connections is gone, or was never opened.
void ConnectionPool::closed() {
  budget_.giveBack();
  budget_.wakeOne();
}

void ConnectionPool::sweepLater(const asio::any_io_executor& executor) {
  if (sweeper_) return;
  sweeper_ = std::make_unique<asio::steady_timer>(executor, setup_.sweepEvery);
  // The pool lives as long as its thread, and only that thread runs the handlers it leaves.
  sweeper_->async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // the thread is ending
    sweeper_.reset();
    sweep();
  });
}

// Closes what has been idle too long; runs again while connections or sessions are kept.
void ConnectionPool::sweep() {
  bool idleClosed = idle_.closeStale();
  bool sessionsClosed = sessions_.closeStale();
  if (idleClosed || sessionsClosed) FreedMemory::ofThisThread().connectionsClosed();
  std::optional<asio::any_io_executor> executor = idle_.anyExecutor();
  if (!executor) executor = sessions_.anyExecutor();
  if (executor) sweepLater(*executor);
}

}  // namespace net
