// Name lookups against a resolver that is slow on demand: this file puts its own getaddrinfo in
// front of the system's for the whole test binary. Names ending in ".gated.test" wait until the
// test opens the gate; every ".test" name is 127.0.0.1; anything else goes to the system.
#include "net/name_lookup.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

std::mutex gateMutex;
std::condition_variable gateOpened;
bool gateOpen = true;
std::map<std::string, int> callsFor;  // by name

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void setGate(bool open) {
  std::lock_guard lock(gateMutex);
  gateOpen = open;
  gateOpened.notify_all();
}

int calls(const std::string& name) {
  std::lock_guard lock(gateMutex);
  return callsFor[name];
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  std::string name = node ? node : "";
  {
    std::unique_lock lock(gateMutex);
    ++callsFor[name];
    if (endsWith(name, ".gated.test")) gateOpened.wait(lock, [] { return gateOpen; });
  }
  return real(endsWith(name, ".test") ? "127.0.0.1" : node, service, hints, result);
}

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Lookup {
  std::string host;
  std::optional<core::Expected<std::shared_ptr<const Addresses>>> outcome = std::nullopt;
};

std::string addressesOf(const Lookup& lookup) {
  if (!lookup.outcome) return "still waiting";
  if (!*lookup.outcome) return lookup.outcome->error().text;
  std::string text;
  for (const auto& endpoint : ***lookup.outcome) {
    text += (text.empty() ? "" : " ") + endpoint.address().to_string() + " " +
            std::to_string(endpoint.port());
  }
  return text;
}

// Runs the thread until every lookup has its outcome, or for at most `limit`.
void runUntilAnswered(asio::io_context& io, const std::vector<Lookup>& lookups,
                      Clock::duration limit) {
  io.restart();
  for (Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
    if (std::all_of(lookups.begin(), lookups.end(), [](const Lookup& l) { return l.outcome; })) {
      return;
    }
    io.run_for(10ms);
  }
}

void start(asio::io_context& io, Lookup& lookup, Clock::duration limit) {
  asio::co_spawn(
      io,
      [&lookup, limit]() -> asio::awaitable<void> {
        lookup.outcome = co_await lookUp(lookup.host, "8443", Clock::now() + limit);
      },
      asio::detached);
}

// While a name's lookup hangs, the I/O thread goes on: an IP address needs no lookup at all,
// another name is looked up beside it, and calls that ask for the hanging name meanwhile wait
// for that same lookup rather than starting their own.
TEST(NameLookup, ASlowNameHoldsUpNoOther) {
  setGate(false);
  asio::io_context io;
  std::vector<Lookup> slow = {{"one.gated.test"}, {"one.gated.test"}, {"one.gated.test"}};
  std::vector<Lookup> others = {
      {"127.0.0.1"}, {"::1"}, {"[::1]"}, {"[2001:db8::7]"}, {"other.test"}};
  for (Lookup& lookup : slow) start(io, lookup, 60s);
  for (Lookup& lookup : others) start(io, lookup, 3s);
  runUntilAnswered(io, others, 4s);
  EXPECT_EQ(addressesOf(others[0]), "127.0.0.1 8443");
  EXPECT_EQ(addressesOf(others[1]), "::1 8443");
  EXPECT_EQ(addressesOf(others[2]), "::1 8443");
  EXPECT_EQ(addressesOf(others[3]), "2001:db8::7 8443");
  EXPECT_EQ(addressesOf(others[4]), "127.0.0.1 8443");
  for (const char* numeric : {"127.0.0.1", "::1", "[::1]", "2001:db8::7"}) {
    EXPECT_EQ(calls(numeric), 0) << numeric;
  }
  EXPECT_EQ(calls("one.gated.test"), 1);

  setGate(true);
  runUntilAnswered(io, slow, 2s);
  for (const Lookup& lookup : slow) EXPECT_EQ(addressesOf(lookup), "127.0.0.1 8443");
  EXPECT_EQ(calls("one.gated.test"), 1);
}

// A call that stops waiting is told so at its deadline; the lookup goes on without it.
TEST(NameLookup, AHangingLookupFailsAtTheDeadline) {
  setGate(false);
  asio::io_context io;
  std::vector<Lookup> lookup = {{"two.gated.test"}};
  start(io, lookup[0], 200ms);
  runUntilAnswered(io, lookup, 2s);
  setGate(true);
  EXPECT_EQ(addressesOf(lookup[0]), "timed out (5 s call limit) while looking up two.gated.test");
}

}  // namespace
}  // namespace net
