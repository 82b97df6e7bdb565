// The budget rule against the services' sliding windows: storms driven through RobotBudgets in
// simulated milliseconds, with calls of random duration counted by the "service" at a random
// moment between their send and their answer.
#include "chat/robot_budgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chat/robot_limits.hpp"
#include "chat/robot_slot_words.hpp"

namespace chat {

struct RobotBudgetsTestAccess {
  static void set(RobotBudgets& budgets, std::size_t slot, std::uint64_t key, std::uint64_t state) {
    budgets.table()[slot].keyWord = key;
    budgets.table()[slot].stateWord = state;
  }
  static std::uint64_t key(RobotBudgets& budgets, std::size_t slot) {
    return budgets.table()[slot].keyWord;
  }
  static std::uint64_t state(RobotBudgets& budgets, std::size_t slot) {
    return budgets.table()[slot].stateWord;
  }
  static bool hasTable(const RobotBudgets& budgets) { return budgets.slots_.load() != nullptr; }
  // How many buckets the robot may have its slot in: 1 when its two choices meet.
  static std::size_t buckets(RobotBudgets& budgets, std::uint64_t robot) {
    return budgets.bucketsOf(robot).count;
  }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Ms = RobotBudgets::Ms;

struct Send {
  Ms start;
  Ms end;
  Ms counted;  // when the service counted it: between start and end
  std::uint8_t sent;
};

// The most sends the service counted within any `length` (a half-open window).
std::int64_t mostWithin(std::vector<Ms> counted, Ms length) {
  std::sort(counted.begin(), counted.end());
  std::int64_t most = 0;
  std::size_t first = 0;
  for (std::size_t last = 0; last < counted.size(); ++last) {
    while (counted[last] - counted[first] >= length) ++first;
    most = std::max<std::int64_t>(most, static_cast<std::int64_t>(last - first + 1));
  }
  return most;
}

// Sends whenever the rule allows, every millisecond for `duration`, each call taking up to
// `longestCall`: the hardest a storm can press. Calls end in order of their end.
std::vector<Send> storm(RobotBudgets& budgets, std::uint64_t robot, const PaceRule& rule,
                        Ms duration, Ms longestCall, std::mt19937& random) {
  std::uniform_int_distribution<Ms> callTime(0, longestCall);
  std::multimap<Ms, std::size_t> ending;
  std::vector<Send> sends;
  for (Ms now = 0; now < duration; ++now) {
    while (!ending.empty() && ending.begin()->first <= now) {
      const Send& send = sends[ending.begin()->second];
      budgets.ended(robot, rule, send.sent, send.end);
      ending.erase(ending.begin());
    }
    while (std::optional<std::uint8_t> sent = budgets.take(robot, rule, now, false)) {
      Ms end = now + callTime(random);
      std::uniform_int_distribution<Ms> counted(now, end);
      sends.push_back({now, end, counted(random), *sent});
      ending.emplace(end, sends.size() - 1);
    }
  }
  return sends;
}

std::vector<Ms> countedTimes(const std::vector<Send>& sends) {
  std::vector<Ms> times;
  for (const Send& send : sends) times.push_back(send.counted);
  return times;
}

struct ServiceCase {
  alerts::Service service;
  Ms longestCall;  // the rule holds for calls that end before the send a window's count later
};

TEST(RobotBudgets, NoWindowOfAnyServiceSeesMoreThanItsCountWhateverTheCallsTake) {
  const ServiceCase cases[] = {
      {alerts::Service::dingtalk, 5000},
      {alerts::Service::wechatRobot, 5000},
      {alerts::Service::feishu, 2000},
      {alerts::Service::wechatApp, 5000},
  };
  std::mt19937 random(7);
  for (const ServiceCase& c : cases) {
    for (double share : {1.0, 0.5, 0.3}) {
      SCOPED_TRACE(std::string(serviceName(c.service)) + " share " + std::to_string(share));
      ServiceLimits limits = relayLimits(documentedLimits(c.service), share, 1);
      PaceRule rule = paceRule(limits);
      RobotBudgets budgets(16);
      Ms duration = c.service == alerts::Service::wechatApp ? 3 * 3'600'000 : 20 * 60'000;
      std::vector<Send> sends = storm(budgets, 3, rule, duration, c.longestCall, random);
      for (const Window& window : limits.windows) {
        EXPECT_LE(mostWithin(countedTimes(sends), window.length.count()), window.messages)
            << window.messages << " per " << window.length.count() << " ms";
      }
      // The storm is served at the rule's pace: no long gaps, and most of the budget used.
      for (std::size_t i = 1; i < sends.size(); ++i) {
        ASSERT_LE(sends[i].start - sends[i - 1].start, rule.intervalMs + c.longestCall)
            << "send " << i;
      }
      const Window& longest = limits.windows.back();
      double perWindow = static_cast<double>(sends.size()) * longest.length.count() / duration;
      EXPECT_GE(perWindow, 0.5 * longest.messages);
    }
  }
}

TEST(RobotBudgets, RobotsOfOneBucketEachKeepABudgetOfTheirOwn) {
  // Eight robots of different services in one bucket, all in a storm at once: each stays within
  // its windows, and none is starved by another.
  std::mt19937 random(11);
  struct Storming {
    std::uint64_t robot;
    ServiceLimits limits;
    PaceRule rule;
    std::vector<Ms> counted;
  };
  std::vector<Storming> robots;
  for (std::uint64_t i = 0; i < RobotBudgets::kBucketSlots; ++i) {
    ServiceLimits limits = documentedLimits(static_cast<alerts::Service>(i % kRobotServices));
    robots.push_back({i << 20, limits, paceRule(limits), {}});
  }
  RobotBudgets budgets(RobotBudgets::kBucketSlots);
  struct Call {
    Storming* robot;
    std::uint8_t sent;
  };
  std::multimap<Ms, Call> ending;
  const Ms duration = 10 * 60'000;
  for (Ms now = 0; now < duration; ++now) {
    while (!ending.empty() && ending.begin()->first <= now) {
      const Call& call = ending.begin()->second;
      budgets.ended(call.robot->robot, call.robot->rule, call.sent, ending.begin()->first);
      ending.erase(ending.begin());
    }
    for (Storming& robot : robots) {
      if (std::optional<std::uint8_t> sent = budgets.take(robot.robot, robot.rule, now, false)) {
        Ms end = now + std::uniform_int_distribution<Ms>(0, 1500)(random);
        robot.counted.push_back(std::uniform_int_distribution<Ms>(now, end)(random));
        ending.emplace(end, Call{&robot, *sent});
      }
    }
  }
  for (const Storming& robot : robots) {
    for (const Window& window : robot.limits.windows) {
      EXPECT_LE(mostWithin(robot.counted, window.length.count()), window.messages);
    }
    double expected = static_cast<double>(duration) / (robot.rule.intervalMs + 750);
    EXPECT_GE(static_cast<double>(robot.counted.size()), 0.8 * expected) << robot.robot;
  }
  // A ninth robot finds the bucket full while they are busy.
  EXPECT_FALSE(budgets.take(99 << 20, robots[0].rule, duration, false));
}

TEST(RobotBudgets, AnIdleRobotsSlotGoesToAnotherAndNoRobotEverHoldsTwoBudgets) {
  // Each round, four threads press the first alerts of new robots into a table, all in the same
  // order at once, while the last round's robots, idle by now, still hold slots: every alert
  // races the others to claim a slot, or take one over. A robot that ever held two slots would
  // get two sends in its round, where its rule allows one. In a table of one bucket a robot's two
  // choices are that bucket; in one of two, each robot here has both, and claims of one robot
  // race in either.
  struct Case {
    std::size_t slots;
    int perRound;
    std::size_t bucketsPerRobot;
  };
  for (const Case& c :
       {Case{RobotBudgets::kBucketSlots, 6, 1}, Case{2 * RobotBudgets::kBucketSlots, 12, 2}}) {
    SCOPED_TRACE(c.slots);
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    const PaceRule rule{1, 10, 0, 0};
    RobotBudgets budgets(c.slots);
    const std::size_t needed = kRounds * c.perRound;
    std::vector<std::uint64_t> robots;
    for (std::uint64_t n = 1; robots.size() < needed && n < 10 * needed; ++n) {
      if (RobotBudgetsTestAccess::buckets(budgets, n << 20) == c.bucketsPerRobot) {
        robots.push_back(n << 20);
      }
    }
    ASSERT_EQ(robots.size(), needed);
    std::vector<std::atomic<int>> taken(c.perRound);
    std::atomic<int> overTaken{0};
    std::atomic<int> served{0};
    std::barrier round(kThreads, [&]() noexcept {
      for (auto& count : taken) {
        if (count.exchange(0) > 1) ++overTaken;
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          Ms now = r * rule.intervalMs;
          for (int k = 0; k < c.perRound; ++k) {
            std::uint64_t robot = robots[r * c.perRound + k];
            if (std::optional<std::uint8_t> sent = budgets.take(robot, rule, now, false)) {
              ++taken[k];
              ++served;
              budgets.ended(robot, rule, *sent, now);
            }
          }
          round.arrive_and_wait();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overTaken, 0);
    EXPECT_EQ(served, kRounds * c.perRound);  // slots of idle robots are always taken over
  }
}

TEST(RobotBudgets, RobotsBusyAtOnceSpreadOverBothTheirBuckets) {
  // Busy robots in 60 % of the slots: had each robot one bucket, some buckets would need more
  // than eight; each in the less busy of its two, all fit. Once they are idle, as many new
  // robots take their slots over, again without one finding both its buckets full.
  const PaceRule rule{1, 1000, 0, 0};
  constexpr std::uint64_t kSlots = 4096;
  constexpr std::uint64_t kBusy = kSlots * 6 / 10;
  RobotBudgets budgets(kSlots);
  for (Ms now : {0, 1000}) {
    SCOPED_TRACE(now);
    std::uint64_t refused = 0;
    for (std::uint64_t i = 0; i < kBusy; ++i) {
      std::uint64_t robot = (now / 1000 * kBusy + i + 1) << 20;
      if (std::optional<std::uint8_t> sent = budgets.take(robot, rule, now, false)) {
        budgets.ended(robot, rule, *sent, now);
      } else {
        ++refused;
      }
    }
    EXPECT_EQ(refused, 0u);
  }
}

TEST(RobotBudgets, ARobotWhoseBucketsAreFullLooksAgainWhenTheFirstOfTheirRobotsMayBeIdle) {
  // Eight robots sent at 0 to 70 ms with an interval of 1 s: none is idle before 1 s. A ninth
  // finds no slot; the first moment one may free is when the first robot's TAT passes.
  const PaceRule rule{1, 1000, 0, 0};
  RobotBudgets budgets(RobotBudgets::kBucketSlots);
  for (std::uint64_t i = 0; i < RobotBudgets::kBucketSlots; ++i) {
    Ms at = static_cast<Ms>(i) * 10;
    std::optional<std::uint8_t> sent = budgets.take((i + 1) << 20, rule, at, false);
    ASSERT_TRUE(sent) << i;
    budgets.ended((i + 1) << 20, rule, *sent, at);
  }
  constexpr std::uint64_t kNinth = 99 << 20;
  EXPECT_FALSE(budgets.take(kNinth, rule, 900, false));
  EXPECT_EQ(budgets.nextSend(kNinth, rule, 900), 1000);
  EXPECT_FALSE(budgets.take(kNinth, rule, 999, false));
  EXPECT_TRUE(budgets.take(kNinth, rule, 1000, false));
}

TEST(RobotBudgets, ConcurrentClaimsOfOneRobotLeaveItOneBudget) {
  // Slots as alerts of one robot on several threads leave them when each claimed a slot before
  // seeing the other's claim. Whatever meets them next must end with one live slot, and with the
  // budget of the robot's live slot when it had one (here: spent until 1,000 ms). In a table of
  // two buckets the robot has both (slots 0 to 7 and 8 to 15), and claims in either meet.
  using namespace slot_words;
  const std::uint64_t robot = [] {
    RobotBudgets twoBuckets(2 * RobotBudgets::kBucketSlots);
    std::uint64_t n = 1;
    while (n < 100 && RobotBudgetsTestAccess::buckets(twoBuckets, n << 20) != 2) ++n;
    return n << 20;
  }();
  const std::uint64_t key = keyOf(robot);
  auto keyWord = [&](std::uint64_t generation) { return generation << kGenerationShift | key; };
  auto stateWord = [](Phase phase, std::uint64_t generation, std::int64_t tat = 0) {
    return encode({phase, generation, false, 0, 0, tat});
  };
  struct Slot {
    std::size_t index;
    std::uint64_t key;
    std::uint64_t state;
  };
  struct Case {
    std::string name;
    std::size_t tableSlots;
    std::vector<Slot> slots;
    bool takes;        // whether a send may go at 0
    std::size_t live;  // the slot that ends live
  };
  constexpr std::size_t kOne = RobotBudgets::kBucketSlots;
  constexpr std::size_t kTwo = 2 * RobotBudgets::kBucketSlots;
  const Case cases[] = {
      {"a pending claim below the live slot yields",
       kOne,
       {{1, keyWord(1), stateWord(Phase::pending, 1)},
        {3, keyWord(1), stateWord(Phase::live, 1, 1000)}},
       false,
       3},
      {"of two pending claims the lower goes live",
       kOne,
       {{2, keyWord(1), stateWord(Phase::pending, 1)},
        {5, keyWord(1), stateWord(Phase::pending, 1)}},
       true,
       2},
      {"a claim not yet pending stops a pending one above it",
       kOne,
       {{1, keyWord(2), stateWord(Phase::free, 1)}, {4, keyWord(1), stateWord(Phase::pending, 1)}},
       true,
       1},
      {"a live slot above a claim keeps the robot's budget",
       kOne,
       {{0, keyWord(2), stateWord(Phase::retired, 1)},
        {6, keyWord(1), stateWord(Phase::live, 1, 1000)}},
       false,
       6},
      {"a retired slot is freed and claimed again",
       kOne,
       {{0, keyWord(1), stateWord(Phase::retired, 1)}},
       true,
       0},
      {"a pending claim yields to the live slot in the other bucket",
       kTwo,
       {{2, keyWord(1), stateWord(Phase::pending, 1)},
        {11, keyWord(1), stateWord(Phase::live, 1, 1000)}},
       false,
       11},
      {"of pending claims in both buckets the lower goes live",
       kTwo,
       {{12, keyWord(1), stateWord(Phase::pending, 1)},
        {3, keyWord(1), stateWord(Phase::pending, 1)}},
       true,
       3},
      {"a claim not yet pending in one bucket stops a pending one in the other",
       kTwo,
       {{5, keyWord(2), stateWord(Phase::free, 1)}, {9, keyWord(1), stateWord(Phase::pending, 1)}},
       true,
       5},
  };
  const PaceRule rule{1, 10, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RobotBudgets budgets(c.tableSlots);
    ASSERT_EQ(RobotBudgetsTestAccess::buckets(budgets, robot), c.tableSlots / kOne);
    for (const Slot& slot : c.slots) {
      RobotBudgetsTestAccess::set(budgets, slot.index, slot.key, slot.state);
    }
    EXPECT_EQ(static_cast<bool>(budgets.take(robot, rule, 0, false)), c.takes);
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < c.tableSlots; ++i) {
      std::uint64_t keyWord = RobotBudgetsTestAccess::key(budgets, i);
      State state = decode(RobotBudgetsTestAccess::state(budgets, i));
      if (keyPart(keyWord) == key && belongsTo(state, keyWord) && state.phase == Phase::live) {
        live.push_back(i);
      }
    }
    EXPECT_EQ(live, std::vector<std::size_t>{c.live});
  }
}

TEST(RobotBudgets, WhatClaimsLeaveBehindIsClearedForOtherRobots) {
  // Seven busy robots, and in the eighth slot what a robot's concurrent claims left once it went
  // away: a new robot must still find a slot.
  using namespace slot_words;
  const PaceRule rule{1, 10, 0, 0};
  for (Phase leftover : {Phase::pending, Phase::retired, Phase::free}) {
    SCOPED_TRACE(static_cast<int>(leftover));
    RobotBudgets budgets(RobotBudgets::kBucketSlots);
    for (std::size_t i = 0; i < 7; ++i) {
      std::uint64_t keyWord = std::uint64_t{1} << kGenerationShift | keyOf((i + 1) << 20);
      RobotBudgetsTestAccess::set(budgets, i, keyWord, encode({Phase::live, 1, false, 0, 0, 1000}));
    }
    // Free of generation 1 under a key of generation 2: claimed, not yet pending.
    std::uint64_t generation = leftover == Phase::free ? 2 : 1;
    RobotBudgetsTestAccess::set(budgets, 7, generation << kGenerationShift | keyOf(99 << 20),
                                encode({leftover, 1, false, 0, 0, 0}));
    EXPECT_TRUE(budgets.take(42 << 20, rule, 0, false));
  }
}

TEST(RobotBudgets, TheTableIsMadeByTheFirstAlertsAndTheirThreadsShareOne) {
  // Threads that meet no table at once each make one; should two survive, a robot's budget
  // would live in a table that others never see, and its next send would be allowed at once.
  constexpr int kThreads = 4;
  const PaceRule rule{1, 1000, 0, 0};
  for (int round = 0; round < 200; ++round) {
    RobotBudgets budgets(RobotBudgets::kBucketSlots * 64);
    ASSERT_FALSE(RobotBudgetsTestAccess::hasTable(budgets));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        EXPECT_TRUE(budgets.take(static_cast<std::uint64_t>(t + 1), rule, 0, false));
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_FALSE(budgets.take(static_cast<std::uint64_t>(t + 1), rule, 0, false)) << t;
    }
  }
}

// The process's anonymous memory in use (RssAnon), in KiB.
std::int64_t anonymousKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8));
  }
  return -1;
}

TEST(RobotBudgets, ATableHoldsOnlyThePagesItsRobotsUse) {
  // A table of 16 MiB and a hundred robots: the relay holds about a page for each robot, not
  // the table (a table written whole on making it, or of huge pages, would show here).
  if (std::getenv("SENDMSG_TEST_SANITIZED") != nullptr) {
    GTEST_SKIP() << "shadow memory says nothing of the table's own pages";
  }
  const PaceRule rule{1, 1000, 0, 0};
  RobotBudgets budgets(std::size_t{1} << 20);
  const std::int64_t before = anonymousKiB();
  ASSERT_GT(before, 0);
  for (std::uint64_t i = 1; i <= 100; ++i) ASSERT_TRUE(budgets.take(i << 20, rule, 0, false));
  EXPECT_LT(anonymousKiB() - before, 1024);
}

TEST(RobotBudgets, ABurstGoesAtOnceThenOnePerInterval) {
  PaceRule rule = paceRule(documentedLimits(alerts::Service::dingtalk));
  ASSERT_EQ(rule.burst, 5);
  ASSERT_EQ(rule.intervalMs, 3751);  // (60,000 + 1) / (20 - 5 + 1), rounded up
  RobotBudgets budgets(64);
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 5; ++i) {
    std::optional<std::uint8_t> sent = budgets.take(1, rule, 1000, false);
    ASSERT_TRUE(sent) << i;
    burst.push_back(*sent);
  }
  EXPECT_FALSE(budgets.take(1, rule, 1000, false));
  EXPECT_EQ(budgets.nextSend(1, rule, 1000), 1000 + 3751);
  EXPECT_FALSE(budgets.take(1, rule, 1000 + 3750, false));
  // Another robot is untouched.
  EXPECT_TRUE(budgets.take(2, rule, 1000, false));
  // The burst's calls end after 300 ms: the service may have counted the first of them as late
  // as that, so the send a window's count later moves by as much; ends of calls do not add up.
  for (std::uint8_t sent : burst) budgets.ended(1, rule, sent, 1300);
  EXPECT_EQ(budgets.nextSend(1, rule, 1300), 1300 + 3751);
  EXPECT_TRUE(budgets.take(1, rule, 1300 + 3751, false));
}

TEST(RobotBudgets, AlertsWaitingForARobotKeepNewcomersBehindThem) {
  PaceRule rule = paceRule(documentedLimits(alerts::Service::wechatRobot));
  RobotBudgets budgets(64);
  budgets.setWaiting(2, true, 0);
  EXPECT_FALSE(budgets.take(2, rule, 0, false));
  EXPECT_TRUE(budgets.take(5, rule, 0, false));  // another robot
  std::optional<std::uint8_t> sent = budgets.take(2, rule, 0, true);
  ASSERT_TRUE(sent);
  budgets.ended(2, rule, *sent, 0);
  budgets.setWaiting(2, false, 0);
  EXPECT_TRUE(budgets.take(2, rule, 0, false));
}

TEST(RobotBudgets, APauseStopsEverySendUntilItEndsThenAllowsOne) {
  PaceRule rule = paceRule(documentedLimits(alerts::Service::dingtalk));
  RobotBudgets budgets(64);
  std::optional<std::uint8_t> sent = budgets.take(0, rule, 0, false);
  ASSERT_TRUE(sent);
  budgets.ended(0, rule, *sent, 100);
  budgets.pause(0, rule, 100);
  EXPECT_EQ(budgets.nextSend(0, rule, 100), 100 + 600'000);
  EXPECT_FALSE(budgets.take(0, rule, 100 + 599'999, true));
  EXPECT_TRUE(budgets.take(0, rule, 100 + 600'000, true));
  EXPECT_FALSE(budgets.take(0, rule, 100 + 600'000, true));
}

TEST(RobotLimits, RulesFoldEveryWindowIntoOne) {
  struct Case {
    alerts::Service service;
    double share;
    std::int64_t burst;
    std::int64_t intervalMs;
  };
  const Case cases[] = {
      {alerts::Service::dingtalk, 1, 5, 3751},   {alerts::Service::wechatRobot, 1, 5, 3751},
      {alerts::Service::feishu, 1, 2, 607},      // the minute's window sets the pace
      {alerts::Service::wechatApp, 1, 8, 3626},  // the hour's window sets the pace
      {alerts::Service::dingtalk, 0.5, 3, 7501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(serviceName(c.service)));
    PaceRule rule = paceRule(relayLimits(documentedLimits(c.service), c.share, 1));
    EXPECT_EQ(rule.burst, c.burst);
    EXPECT_EQ(rule.intervalMs, c.intervalMs);
    EXPECT_EQ(rule.toleranceMs, (c.burst - 1) * c.intervalMs);
  }
}

TEST(RobotLimits, WindowsParseFromSettingsAndBadOnesAreRefused) {
  core::Expected<std::vector<Window>> two = parseWindows("5/1,100/60");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].messages, 100);
  EXPECT_EQ((*two)[1].length, seconds(60));
  EXPECT_EQ(describeWindows(*two), "5 messages per 1 s and 100 per 60 s");
  for (const char* bad : {"", "20", "20/", "/60", "0/60", "20/0", "-1/60", "20/60,", "20/60x",
                          "20/86401", "1/1,1/1,1/1,1/1,1/1", "99999999999999999999/1"}) {
    EXPECT_FALSE(parseWindows(bad)) << bad;
  }
}

TEST(RobotLimits, TheRelaysShareAndTheTestScaleApply) {
  ServiceLimits limits = relayLimits(documentedLimits(alerts::Service::feishu), 0.3, 60);
  ASSERT_EQ(limits.windows.size(), 2u);
  EXPECT_EQ(limits.windows[0].messages, 1);  // 5 * 0.3, rounded down
  EXPECT_EQ(limits.windows[1].messages, 30);
  EXPECT_EQ(limits.windows[1].length, seconds(1));
  EXPECT_EQ(limits.pause, seconds(1));
}

}  // namespace
}  // namespace chat
