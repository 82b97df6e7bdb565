// The pool as a call meets it: however the call ends, its lease keeps the connection or gives
// its place back, and calls waiting in line get what comes back.
#include "net/connection_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pool_fixtures.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: chat\r\n\r\n";
constexpr std::string_view kKeptAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view kClosingAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

asio::awaitable<void> pause(Clock::duration time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(kAsTuple);
}

// A pool of one place in front of a loopback HTTP/1.1 server, opening its connections through
// a connector the test steers.
struct Fixture {
  Fixture()
      : pool({1, clock.source(),
              [this](const Approach&, Clock::time_point deadline) { return connect(deadline); },
              [](const std::string&) { return false; }, 10ms}) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  asio::awaitable<core::Expected<NewConnection>> connect(Clock::time_point deadline) {
    ++connections;
    core::TcpStream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    auto [error] = co_await stream.async_connect(acceptor.local_endpoint(), kAsTuple);
    if (error || (failFirst && connections == 1)) co_return core::Error{"connection refused"};
    NewConnection connection;
    if (session) {
      connection.http2 = session;
    } else {
      connection.http1 = std::make_unique<Http1Connection>(std::move(stream));
    }
    co_return connection;
  }

  asio::awaitable<void> serve() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(kAsTuple);
      if (error) co_return;
      asio::co_spawn(io, answer(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> answer(tcp::socket socket) {
    std::string request;
    char chunk[1024];
    while (true) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
      if (error) {
        ++closedByClient;
        co_return;
      }
      request.append(chunk, n);
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      request.clear();
      std::string_view answer = closeAfterAnswer ? kClosingAnswer : kKeptAnswer;
      co_await asio::async_write(socket, asio::buffer(answer), kAsTuple);
      if (closeAfterAnswer) co_return;
    }
  }

  // A call that takes what the pool gives and lets go at once: "" or its error.
  asio::awaitable<std::string> takeAndLetGo(Clock::duration within = 2s) {
    core::Expected<ConnectionLease> lease = co_await pool.take(approach, Clock::now() + within);
    co_return lease ? "" : lease.error().text;
  }

  void run() { io.run_for(10s); }

  asio::io_context io;
  pool_test::TestClock clock;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Approach approach{*parseUrlTarget("http://chat.example/hook"), std::nullopt};
  bool failFirst = false;
  bool closeAfterAnswer = false;
  std::shared_ptr<pool_test::HandDrivenSession> session;  // set: connections speak HTTP/2
  int connections = 0;
  int closedByClient = 0;
  ConnectionPool pool;
};

TEST(ConnectionPool, HoweverACallEndsItsConnectionIsKeptOrItsPlaceComesBack) {
  enum class End { reusableAnswer, closingAnswer, noExchange, connectionRefused };
  struct Case {
    const char* name;
    End end;
    int connections;  // opened by the two calls
  } const cases[] = {
      {"an answer that leaves the connection reusable: kept", End::reusableAnswer, 1},
      {"an answer that closes the connection", End::closingAnswer, 2},
      {"a call that ends before its exchange", End::noExchange, 2},
      {"a connection that could not be opened", End::connectionRefused, 2},
  };
  for (const Case& c : cases) {
    // The second call comes after the first has ended, or waits in line while the first holds
    // the only place.
    for (bool inLine : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inLine ? ", the next call in line" : ""));
      Fixture f;
      f.failFirst = c.end == End::connectionRefused;
      f.closeAfterAnswer = c.end == End::closingAnswer;
      std::optional<std::string> first;
      std::optional<std::string> next;
      auto nextCall = [&]() -> asio::awaitable<void> {
        if (inLine) co_await asio::post(f.io, asio::use_awaitable);  // once the first is under way
        next = co_await f.takeAndLetGo();
        f.io.stop();
      };
      asio::co_spawn(
          f.io,
          [&]() -> asio::awaitable<void> {
            if (inLine) asio::co_spawn(f.io, nextCall(), asio::detached);
            core::Expected<ConnectionLease> lease =
                co_await f.pool.take(f.approach, Clock::now() + 2s);
            first = lease ? "" : lease.error().text;
            if (lease && c.end != End::noExchange) {
              auto answer = co_await lease->connection()->exchange(kRequest, Clock::now() + 2s);
              EXPECT_TRUE(answer && answer->body == "ok");
            }
          },
          [&](std::exception_ptr) {
            if (!inLine) asio::co_spawn(f.io, nextCall(), asio::detached);
          });
      f.run();
      EXPECT_EQ(first, c.end == End::connectionRefused ? "connection refused" : "");
      EXPECT_EQ(next, "");
      EXPECT_EQ(f.connections, c.connections);
    }
  }
}

TEST(ConnectionPool, ACallThatFindsNoPlaceBeforeItsDeadlineFails) {
  Fixture f;
  std::optional<std::string> late;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        core::Expected<ConnectionLease> lease = co_await f.pool.take(f.approach, Clock::now() + 2s);
        late = co_await f.takeAndLetGo(50ms);
        f.io.stop();
      },
      asio::detached);
  f.run();
  EXPECT_EQ(late,
            "timed out (5 s call limit) waiting for a free connection (1 open on this thread)");
}

TEST(ConnectionPool, AnHttp2SessionIsSharedAndItsPlaceComesBackWhenItCloses) {
  Fixture f;
  f.approach = Approach{*parseUrlTarget("https://chat.example/hook"), std::nullopt};
  f.session = std::make_shared<pool_test::HandDrivenSession>(f.io.get_executor());
  std::optional<std::string> afterClose;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        core::Expected<ConnectionLease> first = co_await f.pool.take(f.approach, Clock::now() + 2s);
        core::Expected<ConnectionLease> second =
            co_await f.pool.take(f.approach, Clock::now() + 2s);
        EXPECT_EQ(first->session(), f.session.get());
        EXPECT_EQ(second->session(), f.session.get());
        EXPECT_EQ(f.connections, 1);
        // The session takes no more calls; a further call waits for its place.
        std::shared_ptr<pool_test::HandDrivenSession> session = std::move(f.session);
        session->accepts = false;
        session->serverSettings = true;
        session->onRoom();
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> {
              afterClose = co_await f.takeAndLetGo();
              f.io.stop();
            },
            asio::detached);
        co_await pause(50ms);
        EXPECT_FALSE(afterClose);
        session->onClosed();
      },
      asio::detached);
  f.run();
  EXPECT_EQ(afterClose, "");
  EXPECT_EQ(f.connections, 2);
}

TEST(ConnectionPool, TheSweepClosesConnectionsAndSessionsIdle30Seconds) {
  for (bool http2 : {false, true}) {
    for (Clock::duration idle : {Clock::duration(29s), Clock::duration(31s)}) {
      SCOPED_TRACE(std::string(http2 ? "HTTP/2, " : "HTTP/1.1, ") +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
      Fixture f;
      if (http2) {
        f.approach = Approach{*parseUrlTarget("https://chat.example/hook"), std::nullopt};
        f.session = std::make_shared<pool_test::HandDrivenSession>(f.io.get_executor());
      }
      asio::co_spawn(
          f.io,
          [&]() -> asio::awaitable<void> {
            {
              core::Expected<ConnectionLease> lease =
                  co_await f.pool.take(f.approach, Clock::now() + 2s);
              if (!http2) {
                auto answer = co_await lease->connection()->exchange(kRequest, Clock::now() + 2s);
                EXPECT_TRUE(answer);
              }
            }
            if (http2) f.session->idle = f.clock.now;
            f.clock.now += idle;
            co_await pause(50ms);  // the sweep runs every 10 ms here
            f.io.stop();
          },
          asio::detached);
      f.run();
      EXPECT_EQ(http2 ? f.session->closed : f.closedByClient == 1, idle > 30s);
    }
  }
}

}  // namespace
}  // namespace net
