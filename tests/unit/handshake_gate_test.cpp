// The gate on TLS handshakes: a handshake waits for a place on its route while the places are
// held by young handshakes, and never past its deadline.
#include "net/handshake_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A handshake: its route, how long it holds its place once it has one, and its deadline.
struct Handshake {
  std::string route;
  Clock::duration holds;
  Clock::duration deadline = 10s;
};

// Starts the handshakes in order, at once, on one thread; gives when each got its place.
std::vector<Clock::duration> enterAll(HandshakeGate& gate, const std::vector<Handshake>& all) {
  asio::io_context io;
  Clock::time_point start = Clock::now();
  std::vector<Clock::duration> entered(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          HandshakeGate::Place place = co_await gate.enter(all[i].route, start + all[i].deadline);
          entered[i] = Clock::now() - start;
          asio::steady_timer hold(io, all[i].holds);
          co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
  io.run();
  return entered;
}

TEST(HandshakeGate, AHandshakeWaitsOnlyForYoungHandshakesOfItsRouteAndNotPastItsDeadline) {
  constexpr auto kYoung = 400ms;
  struct Case {
    const char* name;
    std::vector<Handshake> handshakes;  // two places per route
    Clock::duration earliest;           // when the last one may get its place
    Clock::duration latest;
  } const cases[] = {
      {"the third waits for a place to be left",
       {{"a", 100ms}, {"a", 100ms}, {"a", 0ms}},
       100ms,
       350ms},
      {"another route's handshakes take no place", {{"a", 1s}, {"a", 1s}, {"b", 0ms}}, 0ms, 90ms},
      {"places held by handshakes no longer young bind no one",
       {{"a", 2s}, {"a", 2s}, {"a", 0ms}},
       kYoung,
       kYoung + 500ms},
      {"a wait ends at the deadline", {{"a", 2s}, {"a", 2s}, {"a", 0ms, 150ms}}, 150ms, 390ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeGate gate(2, kYoung);
    std::vector<Clock::duration> entered = enterAll(gate, c.handshakes);
    EXPECT_LT(entered[0], 90ms);
    EXPECT_LT(entered[1], 90ms);
    EXPECT_GE(entered.back(), c.earliest);
    EXPECT_LT(entered.back(), c.latest);
  }
}

// Places are left in any order; each one left lets exactly one more waiting handshake in.
TEST(HandshakeGate, EachPlaceLeftLetsOneWaitingHandshakeIn) {
  HandshakeGate gate(2, 10s);
  std::vector<Clock::duration> entered =
      enterAll(gate, {{"a", 300ms}, {"a", 100ms}, {"a", 100ms}, {"a", 100ms}, {"a", 0ms}});
  // In at once: 0 and 1. At 100 ms 1 leaves: 2 enters. At 200 ms 2 leaves: 3 enters. At 300 ms
  // both 0 and 3 leave: 4 enters.
  std::vector<std::pair<Clock::duration, Clock::duration>> expected = {
      {0ms, 90ms}, {0ms, 90ms}, {100ms, 190ms}, {200ms, 290ms}, {300ms, 550ms}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(entered[i], expected[i].first);
    EXPECT_LT(entered[i], expected[i].second);
  }
}

// A place left while the first waiter's time has already run out (its wake-up is due but has
// not run yet) still reaches a waiter whose time has not: the late one goes at once, as a
// handshake past its deadline fails at once, and lets the next one in.
TEST(HandshakeGate, APlaceLeftPastTheFirstWaitersDeadlineStillLetsTheNextOneIn) {
  HandshakeGate gate(1, 10s);
  asio::io_context io;
  Clock::time_point start = Clock::now();
  std::optional<Clock::duration> nextEntered;
  auto handshake = [&](Clock::duration deadline, Clock::duration holds,
                       std::optional<Clock::duration>* entered) -> asio::awaitable<void> {
    HandshakeGate::Place place = co_await gate.enter("a", start + deadline);
    if (entered) *entered = Clock::now() - start;
    asio::steady_timer hold(io, start + holds);
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(io, handshake(10s, 95ms, nullptr), asio::detached);      // holds the place
  asio::co_spawn(io, handshake(100ms, 0ms, nullptr), asio::detached);     // runs out of time
  asio::co_spawn(io, handshake(10s, 0ms, &nextEntered), asio::detached);  // waits on
  // The thread is busy while the place is left and the first wait runs out, so that both are
  // due together, the place left first.
  asio::steady_timer busy(io, start + 90ms);
  busy.async_wait([&](boost::system::error_code) { std::this_thread::sleep_until(start + 110ms); });
  io.run();
  ASSERT_TRUE(nextEntered);
  EXPECT_GE(*nextEntered, 95ms);
  EXPECT_LT(*nextEntered, 2s);  // not at its own wake-up, 10 s on
}

}  // namespace
}  // namespace net
