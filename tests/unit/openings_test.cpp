// Connections being opened that later calls wait for, and the HTTPS services known to speak
// HTTP/1.1: when a call waits, and what ends its wait.
#include "net/openings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "pool_fixtures.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Connections are grouped under a key made of scheme, host and port.
const std::string kHttps = "https://chat.example:443";

// What happens to the key's connection, in order.
enum class Opened { failed, http1, http2, http2WithSettings };
// A step that begins an opening; awaited is false where Openings::start is expected to return 0.
struct Start {
  std::string key = kHttps;
  bool awaited = true;  // whether the opening is one later calls wait for
};
struct Connected {
  Opened as;
};
// The connection's first exchange is over. For HTTP/1.1 this is the last chance for a TLS session
// to arrive.
struct Settled {};
struct TlsSessionKept {};
struct TlsSessionDropped {};
// The server's HTTP/2 settings have come.
struct Arrived {};
struct Elapse {
  Clock::duration by;
};
// Whether a call to the key, finding no connection, waits for the one being opened.
struct Waits {
  bool expected;
  bool sessionAtLimit = false;
};
using Step = std::variant<Start, Connected, Settled, TlsSessionKept, TlsSessionDropped, Arrived,
                          Elapse, Waits>;

struct Fixture {
  // Without an argument, time stands still until a test moves clock.now. The openings member is
  // declared last because its initializer uses http1, tlsSessions and clock, which must exist by
  // then.
  explicit Fixture(TimeSource now = {}) : openings(http1, holds(), now ? now : clock.source()) {}

  Openings::HoldsTlsSession holds() {
    // Looks into the set at the moment of asking, so a test changes the answer by editing
    // tlsSessions. The lambda holds this, so a Fixture must stay where it was built.
    return [this](const std::string& key) { return tlsSessions.count(key) > 0; };
  }
  // Fills in either http1 or http2, which is how Openings can tell what the service chose. A
  // failed opening has no connection and does not come through here.
  NewConnection connection(Opened as) {
    NewConnection connection;
    if (as == Opened::http1) {
      connection.http1 = std::make_unique<Http1Connection>(core::TcpStream(io.get_executor()));
    } else {
      auto session = std::make_shared<pool_test::HandDrivenSession>(io.get_executor());
      // Whether the server's settings have already come decides if later calls still have to wait
      // for this session.
      session->serverSettings = as == Opened::http2WithSettings;
      connection.http2 = std::move(session);
    }
    return connection;
  }

  asio::io_context io;
  pool_test::TestClock clock;
  std::set<std::string> tlsSessions;
  Http1Services http1;
  Openings openings;
};

TEST(Openings, ACallWaitsForTheConnectionBeingOpenedUntilWhatItIsAwaitedForComes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the case that times an HTTP/1.1 session, opening took 100 ms, so the wait may last 200 ms
  // more: at 199 ms a call still waits, and 1 ms later it does not.
  const std::vector<Case> cases = {
      {"nothing being opened", {Waits{false}}},
      {"a service not known yet", {Start{}, Waits{true}}},
      {"plain HTTP is not awaited", {Start{"http://chat.example:80", false}, Waits{false}}},
      {"one opening at once is awaited", {Start{}, Start{kHttps, false}, Waits{true}}},
      {"not when a session to the key has the server's limit", {Start{}, Waits{false, true}}},
      {"a connection that failed ends the wait",
       {Start{}, Connected{Opened::failed}, Waits{false}}},
      {"HTTP/2 with the server's settings already",
       {Start{}, Connected{Opened::http2WithSettings}, Waits{false}}},
      {"HTTP/2 until its settings come, however long",
       {Start{}, Connected{Opened::http2}, Elapse{1h}, Waits{true}, Arrived{}, Waits{false}}},
      {"HTTP/1.1 for a session at most twice as long again as it took to open",
       {Start{}, Elapse{100ms}, Connected{Opened::http1}, Elapse{199ms}, Waits{true}, Elapse{1ms},
        Waits{false},
        // It gave none: later connections are not awaited.
        Start{}, Waits{false}}},
      {"HTTP/1.1 until its session is kept; later ones only while none is kept",
       {Start{}, Elapse{10ms}, Connected{Opened::http1}, Waits{true}, TlsSessionKept{},
        Waits{false}, Settled{}, Start{}, Waits{false}, TlsSessionDropped{}, Waits{true}}},
      {"HTTP/1.1 whose session was kept by the time it was up",
       {TlsSessionKept{}, Start{}, Connected{Opened::http1}, Waits{false}}},
      {"HTTP/1.1 whose first exchange ended without a session",
       {Start{}, Connected{Opened::http1}, Settled{}, Waits{false}, Start{}, Waits{false}}},
      {"a service that went over to HTTP/2 is awaited again",
       {Start{}, Connected{Opened::http1}, Settled{}, Start{}, Connected{Opened::http2},
        Start{kHttps, false}, Waits{true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new openings, an empty set of sessions and a clock of its own, so nothing
    // learned about a service carries over.
    Fixture f;
    std::uint64_t opening = 0;
    std::string key = kHttps;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (auto* start = std::get_if<Start>(&step)) {
        std::uint64_t started = f.openings.start(start->key);
        EXPECT_EQ(started != 0, start->awaited);
        // A start that returns 0 leaves the earlier number in place, so later steps still speak of
        // the opening that calls wait for.
        if (started) opening = started;
      } else if (auto* connected = std::get_if<Connected>(&step)) {
        if (connected->as == Opened::failed) {
          // A null connection reports that the opening failed.
          f.openings.connected(key, opening, nullptr);
        } else {
          NewConnection connection = f.connection(connected->as);
          f.openings.connected(key, opening, &connection);
        }
      } else if (std::holds_alternative<Settled>(step)) {
        f.openings.settled(key, opening);
      } else if (std::holds_alternative<TlsSessionKept>(step)) {
        // The session is put in the set first, so that it can already be found when Openings is
        // told of it.
        f.tlsSessions.insert(key);
        f.openings.tlsSessionKept(key);
      } else if (std::holds_alternative<TlsSessionDropped>(step)) {
        // Openings is not told of the loss; it has to notice by asking holds() at the next call.
        // That is why an opening begun while a session was kept becomes awaited once the session
        // is gone.
        f.tlsSessions.erase(key);
      } else if (std::holds_alternative<Arrived>(step)) {
        f.openings.arrived(key);
      } else if (auto* elapse = std::get_if<Elapse>(&step)) {
        f.clock.now += elapse->by;
      } else if (auto* waits = std::get_if<Waits>(&step)) {
        EXPECT_EQ(f.openings.awaited(key, waits->sessionAtLimit), waits->expected);
      }
    }
  }
}

// A wait ends when the connection is up (the call looks again), when the opening is over, or
// at the call's deadline.
TEST(Openings, AWaitEndsWhenTheConnectionIsUpOrOverOrAtTheDeadline) {
  struct Case {
    const char* name;
    std::optional<Opened> then;  // empty: nothing happens to the opening
    Clock::duration deadline;
    bool looksAgain;
  } const cases[] = {
      {"the connection is up", Opened::http2, 10s, true},
      {"the connection failed", Opened::failed, 10s, true},
      {"the deadline came", std::nullopt, 30ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real clock is used here because the wait is ended by a real timer, which a clock moved
    // by hand would not fire.
    Fixture f(steadyNow);
    std::uint64_t opening = f.openings.start(kHttps);
    std::optional<bool> looksAgain;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          looksAgain = co_await f.openings.waitFor(kHttps, Clock::now() + c.deadline);
        },
        asio::detached);
    // Runs the coroutine up to its wait. Without this the connection would be reported before
    // anybody waited for it.
    f.io.poll();
    if (c.then == Opened::failed) {
      f.openings.connected(kHttps, opening, nullptr);
    } else if (c.then) {
      NewConnection connection = f.connection(*c.then);
      f.openings.connected(kHttps, opening, &connection);
    }
    // Five seconds is less than the 10 s deadlines, so in the first two cases the wait can only
    // have been ended by the connection. The 30 ms deadline falls well inside it.
    f.io.run_for(5s);
    // If the wait has not ended, looksAgain is still empty and equals neither true nor false.
    EXPECT_EQ(looksAgain, c.looksAgain);
  }
}

TEST(Http1Services, RemembersWhatEachServiceChoseAndWhetherItGaveASession) {
  Http1Services services;
  EXPECT_EQ(services.gaveSession("a"), std::nullopt);
  EXPECT_FALSE(services.recordSession("a", true));  // not known: nothing recorded
  EXPECT_EQ(services.gaveSession("a"), std::nullopt);
  services.chose("a", true);
  // A service newly known for HTTP/1.1 counts as giving sessions until one connection shows
  // otherwise.
  EXPECT_EQ(services.gaveSession("a"), true);
  EXPECT_TRUE(services.recordSession("a", false));
  services.chose("a", true);  // what it is known for stays
  EXPECT_EQ(services.gaveSession("a"), false);
  // Choosing something other than HTTP/1.1 removes the entry, and with it what was known about
  // sessions.
  services.chose("a", false);
  EXPECT_EQ(services.gaveSession("a"), std::nullopt);
}

TEST(Http1Services, ForgetsAllOnceAFullTableMeetsANewService) {
  Http1Services services;
  // Fills the table exactly: s0 is still known after 256 services, and the 257th clears them all
  // before it is stored itself.
  for (int i = 0; i < 256; ++i) services.chose("s" + std::to_string(i), true);
  EXPECT_EQ(services.gaveSession("s0"), true);
  services.chose("new", true);
  EXPECT_EQ(services.gaveSession("s0"), std::nullopt);
  EXPECT_EQ(services.gaveSession("new"), true);
}

}  // namespace
}  // namespace net
