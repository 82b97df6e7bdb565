// When freed memory goes back to the system: after a storm of calls in flight has passed, and
// when connections were closed.
#include "net/freed_memory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace net {
namespace {

TEST(FreedMemory, GoesBackOnceAStormOfCallsHasPassed) {
  struct Case {
    const char* name;
    std::vector<int> waves;  // calls in flight at once, each wave ending before the next
    int givenBack;
  } const cases[] = {
      {"calls short of a storm", {999}, 0},
      {"a storm", {1000}, 1},
      {"a storm, then a few calls", {1000, 10}, 1},
      {"two storms", {1000, 1500}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int givenBack = 0;
    FreedMemory memory([&] { ++givenBack; });
    for (int wave : c.waves) {
      for (int i = 0; i < wave; ++i) memory.callStarted();
      for (int i = 0; i < wave; ++i) memory.callEnded();
    }
    EXPECT_EQ(givenBack, c.givenBack);
  }
}

}  // namespace
}  // namespace net
