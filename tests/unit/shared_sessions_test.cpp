// The shared HTTP/2 sessions: which one a call is given, and which are closed.
#include "net/shared_sessions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "pool_fixtures.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The starting state of one session in a case; the defaults describe a busy session that still
// takes streams.
struct State {
  bool accepts = true;
  bool done = false;                                   // will take no more calls
  std::optional<Clock::duration> idle = std::nullopt;  // for how long by now; empty: busy
  bool serverSettings = false;
};

// Files one hand-driven session per state under the key "a", in the order given, so that results
// can be told by index.
struct Fixture {
  explicit Fixture(const std::vector<State>& states) {
    for (const State& state : states) {
      auto session = std::make_shared<pool_test::HandDrivenSession>(io.get_executor());
      session->accepts = state.accepts;
      session->done = state.done;
      session->serverSettings = state.serverSettings;
      // Dated back from the test clock, so 31s means idle since 31 seconds ago without any
      // waiting.
      if (state.idle) session->idle = clock.now - *state.idle;
      all.push_back(session);
      sessions.add("a", session);
    }
  }
  // Compares addresses, so a null pointer from a search that found nothing gives -1.
  int which(const H2Session* session) const {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].get() == session) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<bool> closed() const {
    std::vector<bool> closed;
    for (const auto& session : all) closed.push_back(session->closed);
    return closed;
  }

  asio::io_context io;
  pool_test::TestClock clock;
  // Declared after the clock because its initializer takes the clock's source; members are built
  // in order of declaration.
  SharedSessions sessions{clock.source()};
  // A second owner of each session, so its closed flag can still be read after the shared set has
  // let it go.
  std::vector<std::shared_ptr<pool_test::HandDrivenSession>> all;
};

TEST(SharedSessions, ACallIsGivenASessionThatTakesStreamsThoseOfNoMoreUseAreClosed) {
  struct Case {
    const char* name;
    std::vector<State> sessions;
    int found;  // -1: none
    std::vector<bool> closed;
  } const cases[] = {
      {"the first that takes streams", {{.accepts = false}, {}, {}}, 1, {false, false, false}},
      {"none takes streams: none, none closed", {{.accepts = false}}, -1, {false}},
      {"one that will take no more calls is closed on the way",
       {{.done = true, .idle = 1s}, {}},
       1,
       {true, false}},
      {"an idle one is given however long idle", {{.idle = 1h}}, 0, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture kept(c.sessions);
    // The search may close sessions on its way, so the closed flags are compared after it.
    EXPECT_EQ(kept.which(kept.sessions.find("a").get()), c.found);
    EXPECT_EQ(kept.closed(), c.closed);
    // Sessions filed under "a" must not be handed out for another key.
    EXPECT_EQ(kept.sessions.find("b"), nullptr);
  }
}

// With 30 seconds as the bound, 31s is closed and 29s kept. A session that is done is closed even
// while busy, whereas making room takes one idle for 0s but never a busy one.
TEST(SharedSessions, ClosesWhatIsIdle30SecondsOrOfNoMoreUseAndAnIdleOneForRoom) {
  struct Case {
    const char* name;
    std::vector<State> sessions;
    bool stale;  // closeStale, else closeOneIdle
    bool anyClosed;
    std::vector<bool> closed;
  } const cases[] = {
      {"stale: idle 30 s or more, or of no more use",
       {{.idle = 31s}, {.idle = 29s}, {}, {.done = true}},
       true,
       true,
       {true, false, false, true}},
      {"stale: none", {{.idle = 29s}, {}}, true, false, {false, false}},
      {"for room: an idle one, however briefly idle",
       {{}, {.idle = 0s}},
       false,
       true,
       {false, true}},
      {"for room: none idle", {{}}, false, false, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture kept(c.sessions);
    // Both calls report whether they closed anything, which is checked along with which sessions
    // were closed.
    EXPECT_EQ(c.stale ? kept.sessions.closeStale() : kept.sessions.closeOneIdle(), c.anyClosed);
    EXPECT_EQ(kept.closed(), c.closed);
  }
}

TEST(SharedSessions, KnowsWhetherASessionToTheKeyHasTheServersSettings) {
  for (bool settings : {false, true}) {
    // Only the second session varies and neither takes streams, so the answer must come from
    // looking past the first and must not depend on a session being usable.
    Fixture kept({{.accepts = false}, {.accepts = false, .serverSettings = settings}});
    EXPECT_EQ(kept.sessions.anyHasServerSettings("a"), settings);
    EXPECT_FALSE(kept.sessions.anyHasServerSettings("b"));
  }
}

}  // namespace
}  // namespace net
