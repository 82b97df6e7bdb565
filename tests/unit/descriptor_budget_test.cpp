// The places for outbound connections: who is woken when a place comes back.
#include "net/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pool_fixtures.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Waiter {
  std::string key;
  Clock::duration deadline;  // from the start of the case
};

TEST(DescriptorBudget, APlaceThatComesBackWakesTheFirstWaiterWhoseTimeIsLeft) {
  struct Case {
    const char* name;
    std::vector<Waiter> line;
    Clock::duration elapsed;        // by the test's clock when the places come back
    std::vector<std::string> wake;  // "" wakes the first in line, else the first for that key
    std::vector<bool> woken;
  } const cases[] = {
      {"the first in line", {{"a", 10s}, {"b", 10s}}, 0s, {""}, {true, false}},
      {"each waiter woken leaves the line", {{"a", 10s}, {"b", 10s}}, 0s, {"", ""}, {true, true}},
      {"a waiter whose deadline has passed is passed over",
       {{"a", 1s}, {"b", 10s}},
       2s,
       {""},
       {false, true}},
      {"no one when every deadline has passed", {{"a", 1s}, {"b", 1s}}, 1s, {""}, {false, false}},
      {"the first waiting for the key",
       {{"a", 10s}, {"b", 10s}, {"b", 10s}},
       0s,
       {"b"},
       {false, true, false}},
      {"the first for the key whose time is left",
       {{"b", 1s}, {"b", 10s}},
       5s,
       {"b"},
       {false, true}},
      {"no one waiting for the key", {{"a", 10s}}, 0s, {"b"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deadlines are judged by this clock, which moves only when the test sets it.
    pool_test::TestClock clock;
    // Far ahead, so that no real timer comes due while the case runs.
    Clock::time_point start = clock.now + 1h;
    DescriptorBudget budget(1, clock.source());
    // Declared after the budget, so it is destroyed first, with whatever it still holds.
    asio::io_context io;
    std::vector<std::optional<bool>> woken(c.line.size());
    for (std::size_t i = 0; i < c.line.size(); ++i) {
      // i is captured by value: the body first runs in io.poll(), when the loop has already
      // finished.
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            woken[i] = co_await budget.waitInLine(c.line[i].key, start + c.line[i].deadline);
          },
          asio::detached);
    }
    // Runs every coroutine up to its wait, so the waiters stand in line in table order before the
    // clock moves.
    io.poll();
    // No real timer fires here, so waiters out of time are still in line and wakeOne must skip
    // them by comparing deadlines. With deadlines of 1s and 10s and 2s elapsed, the second is
    // woken; a deadline equal to the present, 1s at 1s, counts as passed too.
    clock.now = start + c.elapsed;
    bool foundForKey = false;
    for (const std::string& key : c.wake) {
      if (key.empty()) {
        budget.wakeOne();
      } else {
        foundForKey = budget.wakeOneFor(key);
      }
    }
    // Waking only makes a waiter ready; this second poll resumes it so that its result is stored.
    io.poll();
    for (std::size_t i = 0; i < c.line.size(); ++i) {
      SCOPED_TRACE(i);
      // An empty result means still waiting, which counts as not woken.
      EXPECT_EQ(woken[i].value_or(false), c.woken[i]);
    }
    if (!c.wake.front().empty()) {
      // wakeOneFor must report true exactly when some waiter was woken, and false if the key had
      // none with time left.
      EXPECT_EQ(foundForKey, std::find(c.woken.begin(), c.woken.end(), true) != c.woken.end());
    }
  }
}

TEST(DescriptorBudget, AWaiterNotWokenGivesUpAtItsDeadline) {
  // Uses the real clock, because here the waiter's own timer has to fire.
  DescriptorBudget budget(1, steadyNow);
  asio::io_context io;
  std::optional<bool> woken;
  Clock::time_point start = Clock::now();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woken = co_await budget.waitInLine("a", start + 50ms); },
      asio::detached);
  io.run();
  // An empty optional is not equal to false, so this also fails if the wait never returned.
  EXPECT_EQ(woken, false);
  EXPECT_GE(Clock::now() - start, 50ms);
}

}  // namespace
}  // namespace net
