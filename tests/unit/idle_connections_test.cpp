// The idle HTTP/1.1 connections: which one a call takes, and which are closed, with the places
// they give back.
#include "net/idle_connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "pool_fixtures.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Checks which kept connections IdleConnections hands out or closes, using real loopback
// connections and a clock moved by hand. Fixture keeps the connections at set times and puts the
// clock back to the start; a test then moves it on and makes the call under test. Closing is seen
// from two sides: the server ends notice the client's close, and the budget's count of open places
// drops.
enum class Since { nothing, serverWrote, serverClosed };

struct Kept {
  std::string key;
  Clock::duration keptAt;  // from the start of the case
  Since since = Since::nothing;
};

// Connections kept in order, each in a place of the budget.
struct Fixture {
  // One place more than the connections kept, which the last test needs for its extra connection.
  explicit Fixture(const std::vector<Kept>& all) : budget(all.size() + 1, clock.source()) {
    Clock::time_point start = clock.now;
    for (const Kept& kept : all) {
      pool_test::LoopbackConnection pair = pool_test::loopbackConnection(io);
      // The place is taken before the connection is kept, since IdleConnections gives one back for
      // each connection it closes.
      budget.take();
      clock.now = start + kept.keptAt;
      // Noted before the move gives the connection away, and used only to compare addresses, so it
      // does no harm once the connection is gone.
      taken.push_back(pair.connection.get());
      idle.keep(kept.key, std::move(pair.connection));
      if (kept.since == Since::serverWrote) pair.server.send("HTTP/1.1 200 OK\r\n");
      if (kept.since == Since::serverClosed) pair.server.hangUp();
      servers.push_back(std::move(pair.server));
    }
    // Lets the cases count from the start and not from the last keep: kept at 5 s and taken at 34
    // s is 29 s idle.
    clock.now = start;
  }
  // Which of the kept connections `connection` is, or -1.
  int which(const Http1Connection* connection) const {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (taken[i] == connection) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<bool> closedByClient() {
    std::vector<bool> closed;
    for (auto& server : servers) closed.push_back(server.clientClosed());
    return closed;
  }

  asio::io_context io;
  // Declared before the budget and the idle connections because both are built from its source;
  // idle in turn needs the budget. The io_context comes first so that it outlives the sockets.
  pool_test::TestClock clock;
  DescriptorBudget budget;
  IdleConnections idle{budget, clock.source()};
  std::vector<Http1Connection*> taken;
  std::vector<pool_test::ServerEnd> servers;
};

// The search runs from the last kept backwards, closes what is unfit and stops at the first fit
// one. At 34 s the connection kept at 5 s is 29 s idle and is taken, and the older one, 34 s idle,
// stays open because it is never reached. At 35 s they are 30 s and 35 s idle, so both are closed.
TEST(IdleConnections, ACallTakesTheLastKeptConnectionThatIsFreshAndQuiet) {
  struct Case {
    const char* name;
    std::vector<Kept> kept;
    Clock::duration takenAt;
    int taken;  // index into `kept`, -1 for none
    // What take() itself closes; the connection it hands out is not counted here.
    std::vector<bool> closed;
  } const cases[] = {
      {"the most recently kept", {{"a", 0s}, {"a", 1s}}, 2s, 1, {false, false}},
      {"only the key's own", {{"a", 0s}, {"b", 1s}}, 2s, 0, {false, false}},
      {"none of another key", {{"b", 0s}}, 1s, -1, {false}},
      {"idle under 30 s", {{"a", 0s}, {"a", 5s}}, 34s, 1, {false, false}},
      {"idle 30 s or more: closed", {{"a", 0s}, {"a", 5s}}, 35s, -1, {true, true}},
      {"the server wrote since: closed, the one before taken",
       {{"a", 0s}, {"a", 1s, Since::serverWrote}},
       2s,
       0,
       {false, true}},
      {"the server closed it: closed, the one before taken",
       {{"a", 0s}, {"a", 1s, Since::serverClosed}},
       2s,
       0,
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture kept(c.kept);
    std::size_t open = kept.budget.open();
    kept.clock.now += c.takenAt;
    std::unique_ptr<Http1Connection> taken = kept.idle.take("a");
    EXPECT_EQ(kept.which(taken.get()), c.taken);
    taken.reset();  // its place is the caller's to give back
    EXPECT_EQ(kept.closedByClient(), [&] {
      std::vector<bool> closed = c.closed;
      // Destroying the taken connection above closed its socket too, so its server end also
      // reports a close.
      if (c.taken >= 0) closed[c.taken] = true;
      return closed;
    }());
    std::size_t closed = std::count(c.closed.begin(), c.closed.end(), true);
    // The taken connection's place still counts although its socket is closed. With two kept and
    // one closed by take(), the count goes from 2 to 1, not to 0.
    EXPECT_EQ(kept.budget.open(), open - closed);
  }
}

// closeStale goes by age over all keys: at 31 s the three connections are 31, 30 and 21 s idle, so
// the first two go. closeOne ignores age and closes a single connection, if there is one.
TEST(IdleConnections, ClosesWhatIsIdle30SecondsAndOneForRoom) {
  struct Case {
    const char* name;
    std::vector<Kept> kept;
    Clock::duration elapsed;
    bool stale;  // closeStale, else closeOne
    bool anyClosed;
    std::vector<bool> closed;
  } const cases[] = {
      {"stale: idle 30 s or more, of any key",
       {{"a", 0s}, {"b", 1s}, {"a", 10s}},
       31s,
       true,
       true,
       {true, true, false}},
      {"stale: none yet", {{"a", 0s}}, 29s, true, false, {false}},
      {"for room: the oldest of a key", {{"a", 0s}, {"a", 1s}}, 0s, false, true, {true, false}},
      {"for room: none kept", {}, 0s, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture kept(c.kept);
    std::size_t open = kept.budget.open();
    kept.clock.now += c.elapsed;
    EXPECT_EQ(c.stale ? kept.idle.closeStale() : kept.idle.closeOne(), c.anyClosed);
    EXPECT_EQ(kept.closedByClient(), c.closed);
    std::size_t closed = std::count(c.closed.begin(), c.closed.end(), true);
    EXPECT_EQ(kept.budget.open(), open - closed);
    // An executor is to be had exactly while a connection remains; with none kept, 0 < 0 gives
    // false.
    EXPECT_EQ(kept.idle.anyExecutor().has_value(), closed < c.kept.size());
  }
}

TEST(IdleConnections, AKeyKeeps256TheOldestGoesFirst) {
  // All are kept at the same time, so the order of keeping alone decides which is the oldest.
  std::vector<Kept> all(257, Kept{"a", 0s});
  Fixture kept(std::vector<Kept>(all.begin(), all.end() - 1));
  pool_test::LoopbackConnection last = pool_test::loopbackConnection(kept.io);
  kept.budget.take();
  kept.idle.keep("a", std::move(last.connection));
  EXPECT_TRUE(kept.servers.front().clientClosed());
  EXPECT_FALSE(kept.servers.back().clientClosed());
  // The 257th place was taken for the new connection, and closing the oldest gave one back.
  EXPECT_EQ(kept.budget.open(), 256u);
}

}  // namespace
}  // namespace net
