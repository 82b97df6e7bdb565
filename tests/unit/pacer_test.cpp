// The pacer with alerts from two io_contexts, each run by a thread of its own, as in the service,
// and a robot service that records every message. The pacer's clock runs fast, so the services'
// real windows pass in a fraction of a second.
#include "chat/pacer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "chat/merged_text.hpp"

namespace chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TimePoint = PaceClock::TimePoint;

constexpr std::string_view kOk = R"({"errcode":0,"errmsg":"ok"})";
constexpr std::string_view kTooFast = R"({"errcode":130101,"errmsg":"send too fast"})";

// Records every message in the order received, on the pacer's clock, and answers from `answer`
// (by the message) after `callTime` of the pacer's clock.
class RecordingRobot {
 public:
  struct Message {
    std::string body;
    TimePoint received;
  };

  explicit RecordingRobot(const PaceClock& clock) : clock_(clock) {}

  std::function<std::string_view(const std::string& body)> answer = [](auto&) { return kOk; };
  std::function<std::chrono::milliseconds(const std::string& body)> callTime = [](auto&) {
    return 0ms;
  };

  asio::awaitable<Delivery> receive(std::string body) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back({body, clock_.now()});
    }
    if (std::chrono::milliseconds time = callTime(body); time > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               clock_.timerExpiry(clock_.now() + time));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Delivery{net::HttpAnswer{200, std::string(answer(body))}, {}, false};
  }

  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  const PaceClock& clock_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// An alert whose text is merged as is; `mergeKey` decides what merges.
class TestAlert final : public PacedAlert {
 public:
  TestAlert(Robot robot, std::string text, RecordingRobot& service, std::string mergeKey = "m",
            std::size_t limit = 20'000, std::chrono::milliseconds delivery = 5s)
      : PacedAlert(robot, 0),
        text_(std::move(text)),
        mergeKey_(std::move(mergeKey)),
        limit_(limit),
        delivery_(delivery),
        service_(service) {}

  std::string mergeKey() const override { return mergeKey_; }
  std::size_t mergedSize() const override { return text_.size() + kSeparatorBytes; }
  std::size_t messageLimit() const override { return limit_; }
  std::string body(std::span<const PacedAlert* const> alerts) const override {
    std::vector<std::string_view> texts;
    for (const PacedAlert* alert : alerts)
      texts.push_back(static_cast<const TestAlert*>(alert)->text_);
    return alerts.size() == 1 ? text_ : mergedText(texts);
  }
  asio::awaitable<Delivery> deliver(std::string body) const override {
    return service_.receive(std::move(body));
  }
  std::chrono::milliseconds longestDelivery() const override { return delivery_; }
  std::size_t heldBytes() const override { return mergedSize() + kept; }

  std::size_t kept = 0;  // bytes it keeps besides its text

 private:
  std::string text_;
  std::string mergeKey_;
  std::size_t limit_;
  std::chrono::milliseconds delivery_;
  RecordingRobot& service_;
};

Robot robotNamed(std::string_view name) {
  return *robotOf(alerts::Service::dingtalk, {name});
}

struct Answered {
  std::string text;
  int context;
  std::thread::id resumedOn;
  PaceOutcome outcome;
  TimePoint asked;
  TimePoint answered;
};

class Counters final : public PaceEvents {
 public:
  void waiting(std::size_t, int change) override {
    waitingNow += change;
    if (change > 0) waited += change;
  }
  void merged(std::size_t, std::size_t alerts) override {
    ++mergedMessages;
    mergedAlerts += static_cast<int>(alerts);
  }
  void gaveUp(std::size_t) override { ++gaveUps; }
  void refused(std::size_t) override { ++refusals; }
  void rateLimited(std::size_t) override { ++rateLimits; }

  std::atomic<int> waitingNow{0}, waited{0}, mergedMessages{0}, mergedAlerts{0}, gaveUps{0},
      refusals{0}, rateLimits{0};
};

// Two io_contexts, each run by its own thread, and what the alerts sent on them got.
class TwoThreads {
 public:
  explicit TwoThreads(const PaceClock& clock) : clock_(clock) {}

  void send(Pacer& pacer, int context, std::shared_ptr<const TestAlert> alert, std::string text,
            std::chrono::milliseconds after = 0ms) {
    ++asked_;
    asio::co_spawn(contexts_[context],
                   sendAfter(pacer, context, std::move(alert), std::move(text), after),
                   asio::detached);
  }

  // Runs both until every alert sent has its answer (at most 20 s of real time).
  std::vector<Answered> run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this, i] {
        threadOf_[i] = std::this_thread::get_id();
        auto work = asio::make_work_guard(contexts_[i]);
        contexts_[i].run_for(20s);
      });
    }
    for (int i = 0; i < 20'000 && answeredCount() < asked_; ++i) std::this_thread::sleep_for(1ms);
    // Senders of robots still paused are left behind: they only log the pause's end.
    for (asio::io_context& io : contexts_) io.stop();
    for (std::thread& thread : threads) thread.join();
    std::lock_guard lock(mutex_);
    return answered_;
  }

  std::thread::id threadOf(int context) const { return threadOf_[context]; }

 private:
  asio::awaitable<void> sendAfter(Pacer& pacer, int context, std::shared_ptr<const TestAlert> alert,
                                  std::string text, std::chrono::milliseconds after) {
    if (after > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               clock_.timerExpiry(clock_.now() + after));
      co_await timer.async_wait(asio::use_awaitable);
    }
    TimePoint asked = clock_.now();
    PaceOutcome outcome = co_await pacer.send(std::move(alert));
    std::lock_guard lock(mutex_);
    answered_.push_back({std::move(text), context, std::this_thread::get_id(), std::move(outcome),
                         asked, clock_.now()});
  }

  int answeredCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(answered_.size());
  }

  const PaceClock& clock_;
  asio::io_context contexts_[2]{asio::io_context(1), asio::io_context(1)};
  std::thread::id threadOf_[2];
  std::atomic<int> asked_{0};
  std::mutex mutex_;
  std::vector<Answered> answered_;
};

// The texts a message carries: itself alone, or the ones merged under its count line.
std::vector<std::string> textsOf(const std::string& body) {
  std::vector<std::string> texts;
  std::size_t at = body.find("\\n\\n");
  if (body.find(" alerts") == std::string::npos || at == std::string::npos) return {body};
  std::string_view rest = std::string_view(body).substr(at + 4);
  while (true) {
    std::size_t end = rest.find("\\n\\n");
    texts.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) return texts;
    rest.remove_prefix(end + 4);
  }
}

std::int64_t mostWithin(const std::vector<RecordingRobot::Message>& messages,
                        std::chrono::milliseconds window) {
  std::int64_t most = 0;
  for (std::size_t first = 0, last = 0; last < messages.size(); ++last) {
    while (messages[last].received - messages[first].received >= window) ++first;
    most = std::max<std::int64_t>(most, static_cast<std::int64_t>(last - first + 1));
  }
  return most;
}

PaceSettings settingsWithWait(std::chrono::milliseconds waitLimit) {
  PaceSettings settings;
  settings.waitLimit = waitLimit;
  return settings;
}

TEST(Pacer, AStormFromTwoThreadsReachesTheRobotOnceEachWithinItsWindow) {
  PaceClock clock(100);  // a minute passes in 0.6 s
  RecordingRobot service(clock);
  service.callTime = [](auto&) { return 200ms; };
  Counters counters;
  Pacer pacer(settingsWithWait(30s), clock, &counters, 1024);
  TwoThreads threads(clock);
  const Robot robot = robotNamed("storm");
  constexpr int kPerThread = 150;
  for (int i = 0; i < kPerThread; ++i) {
    for (int context : {0, 1}) {
      std::string text = "t" + std::to_string(context) + "-" + std::to_string(1000 + i);
      threads.send(pacer, context, std::make_shared<TestAlert>(robot, text, service), text,
                   std::chrono::milliseconds(i * 400));  // 150 each over a minute
    }
  }
  std::vector<Answered> answers = threads.run();
  ASSERT_EQ(answers.size(), 2u * kPerThread);

  std::vector<RecordingRobot::Message> messages = service.messages();
  EXPECT_LE(mostWithin(messages, 60s), 20);
  // Every text exactly once; each thread's texts in the order it sent them.
  std::map<std::string, int> seen;
  for (const RecordingRobot::Message& message : messages) {
    std::string last[2];
    for (const std::string& text : textsOf(message.body)) {
      ++seen[text];
      int thread = text[1] - '0';
      EXPECT_LT(last[thread], text) << message.body;
      last[thread] = text;
    }
  }
  EXPECT_EQ(seen.size(), 2u * kPerThread);
  for (const auto& [text, times] : seen) EXPECT_EQ(times, 1) << text;
  for (const Answered& answer : answers) {
    ASSERT_TRUE(answer.outcome.delivery) << answer.text << ": " << answer.outcome.notSent;
    EXPECT_EQ(answer.resumedOn, threads.threadOf(answer.context));
    EXPECT_LE(answer.answered - answer.asked, 30s) << answer.text;
  }
  EXPECT_GT(counters.mergedMessages, 0);
  EXPECT_EQ(counters.mergedAlerts + static_cast<int>(messages.size()) - counters.mergedMessages,
            2 * kPerThread);
  EXPECT_EQ(counters.waitingNow, 0);
  EXPECT_EQ(counters.gaveUps + counters.refusals + counters.rateLimits, 0);
}

TEST(Pacer, WaitingAlertsMergeInOrderByWhatTheirMessageShareAndWithinTheSizeLimit) {
  PaceClock clock(1000);
  RecordingRobot service(clock);
  Pacer pacer(settingsWithWait(30s), clock, nullptr, 1024);
  TwoThreads threads(clock);
  const Robot robot = robotNamed("merging");
  // The burst goes alone; the rest wait for the next send: two kinds, 300 bytes each, 2,000
  // bytes to a message.
  const std::string filler(296, 'x');
  std::vector<std::string> sent;
  for (int i = 0; i < 25; ++i) {
    std::string key = i % 5 == 4 ? "other" : "main";
    std::string text = key + std::to_string(100 + i) + filler;
    sent.push_back(text);
    threads.send(pacer, 0, std::make_shared<TestAlert>(robot, text, service, key, 2000), text);
  }
  std::vector<Answered> answers = threads.run();
  ASSERT_EQ(answers.size(), sent.size());

  std::map<std::string, int> seen;
  for (const RecordingRobot::Message& message : service.messages()) {
    EXPECT_LE(message.body.size(), 2000u);
    std::vector<std::string> texts = textsOf(message.body);
    if (texts.size() > 1) {
      EXPECT_EQ(message.body.rfind(std::to_string(texts.size()) + " alerts\\n\\n", 0), 0u);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ++seen[texts[i]];
      EXPECT_EQ(texts[i].substr(0, 4), texts[0].substr(0, 4)) << "kinds merged";
      if (i > 0) {
        EXPECT_LT(texts[i - 1], texts[i]);
      }
    }
  }
  EXPECT_EQ(seen.size(), sent.size());
  for (const Answered& answer : answers) {
    ASSERT_TRUE(answer.outcome.delivery);
    EXPECT_GE(answer.outcome.carried, 1u);
  }
}

TEST(Pacer, ARateLimitAnswerPausesTheRobotAndItsAlertsGoAgainAfterThePause) {
  PaceClock clock(100);
  RecordingRobot service(clock);
  // The first merged message meets another sender's use of the robot; a pause of 30 s.
  std::atomic<bool> refusedOne{false};
  service.answer = [&](const std::string& body) {
    bool merged = body.find(" alerts\\n\\n") != std::string::npos;
    return merged && !refusedOne.exchange(true) ? kTooFast : kOk;
  };
  Counters counters;
  PaceSettings settings = settingsWithWait(40s);
  settings.limits[static_cast<std::size_t>(alerts::Service::dingtalk)].pause = 30s;
  Pacer pacer(settings, clock, &counters, 1024);
  TwoThreads threads(clock);
  const Robot robot = robotNamed("shared with another sender");
  for (int i = 0; i < 9; ++i) {
    std::string text = "alert" + std::to_string(i);
    threads.send(pacer, i % 2, std::make_shared<TestAlert>(robot, text, service), text);
  }
  testing::internal::CaptureStderr();
  std::vector<Answered> answers = threads.run();
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_EQ(answers.size(), 9u);
  std::vector<RecordingRobot::Message> messages = service.messages();
  std::size_t first = 0;
  while (first < messages.size() && textsOf(messages[first].body).size() == 1) ++first;
  ASSERT_LT(first + 1, messages.size());
  // The refused message goes again after the pause, its alerts first, and nothing went in
  // between.
  std::vector<std::string> refused = textsOf(messages[first].body);
  std::vector<std::string> again = textsOf(messages[first + 1].body);
  ASSERT_GE(again.size(), refused.size());
  EXPECT_TRUE(std::equal(refused.begin(), refused.end(), again.begin()));
  EXPECT_GE(messages[first + 1].received - messages[first].received, 30s);
  std::map<std::string, int> delivered;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i == first) continue;
    for (const std::string& text : textsOf(messages[i].body)) {
      ++delivered[text];
    }
  }
  EXPECT_EQ(delivered.size(), 9u);
  for (const auto& [text, times] : delivered) EXPECT_EQ(times, 1) << text;
  for (const Answered& answer : answers) {
    ASSERT_TRUE(answer.outcome.delivery) << answer.outcome.notSent;
    EXPECT_EQ(answer.outcome.delivery->answer->body, kOk);
  }
  EXPECT_EQ(counters.rateLimits, 1);
  EXPECT_NE(log.find("pacing: " + robot.label() +
                     " refused a message for its rate limit; nothing goes to it for 30 s\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pacing: " + robot.label() + " may be sent to again\n"), std::string::npos);
}

TEST(Pacer, MessagesRefusedTogetherMakeOneBlockLoggedOnce) {
  PaceClock clock(100);
  RecordingRobot service(clock);
  // Two alerts go at once and are both in flight when the service starts refusing the robot:
  // calls of 4 s (40 ms of real time) leave both threads room to start theirs under load.
  std::atomic<int> refusals{0};
  service.answer = [&](const std::string&) { return refusals++ < 2 ? kTooFast : kOk; };
  service.callTime = [](const std::string&) { return 4s; };
  Counters counters;
  PaceSettings settings = settingsWithWait(40s);
  settings.limits[static_cast<std::size_t>(alerts::Service::dingtalk)].pause = 10s;
  Pacer pacer(settings, clock, &counters, 1024);
  TwoThreads threads(clock);
  const Robot robot = robotNamed("refused twice");
  threads.send(pacer, 0, std::make_shared<TestAlert>(robot, "first", service), "first");
  threads.send(pacer, 1, std::make_shared<TestAlert>(robot, "second", service), "second");
  testing::internal::CaptureStderr();
  std::vector<Answered> answers = threads.run();
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_EQ(answers.size(), 2u);
  for (const Answered& answer : answers) ASSERT_TRUE(answer.outcome.delivery) << answer.text;
  EXPECT_EQ(counters.rateLimits, 2);
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("pacing: " + robot.label() + " refused a message"), 1u) << log;
  EXPECT_EQ(count("pacing: " + robot.label() + " may be sent to again\n"), 1u) << log;
}

TEST(Pacer, AlertsNotSentWithinTheirBoundAreAnsweredAsNotSentAndNeverSentLater) {
  PaceClock clock(100);
  RecordingRobot service(clock);
  // One send per 25 s. The first alert goes alone; the second waits and goes at 25 s in a message
  // that takes 60 s; the third, at 40 s, waits behind it past its bound (70 s).
  service.callTime = [](const std::string& body) {
    return body.find("second") != std::string::npos ? 60s : 0ms;
  };
  PaceSettings settings = settingsWithWait(30s);
  settings.limits[static_cast<std::size_t>(alerts::Service::dingtalk)].windows = {{2, 50s}};
  Counters counters;
  Pacer pacer(settings, clock, &counters, 1024);
  TwoThreads threads(clock);
  const Robot robot = robotNamed("slow");
  threads.send(pacer, 0, std::make_shared<TestAlert>(robot, "first", service), "first");
  threads.send(pacer, 0, std::make_shared<TestAlert>(robot, "second", service), "second");
  threads.send(pacer, 1, std::make_shared<TestAlert>(robot, "late", service), "late", 40s);
  testing::internal::CaptureStderr();
  std::vector<Answered> answers = threads.run();
  std::string log = testing::internal::GetCapturedStderr();

  const std::string notSent =
      robot.label() + " at its rate limit (2 messages per 50 s): not sent within the 30 s wait";
  ASSERT_EQ(answers.size(), 3u);
  for (const Answered& answer : answers) {
    if (answer.text == "late") {
      EXPECT_FALSE(answer.outcome.delivery);
      EXPECT_EQ(answer.outcome.notSent, notSent);
      // At its bound: the slow message it waited behind ends 45 s after it came.
      EXPECT_LT(answer.answered - answer.asked, 40s);
    } else {
      // Taken into the slow message before its bound: answered when that message was.
      EXPECT_TRUE(answer.outcome.delivery) << answer.text;
    }
  }
  for (const RecordingRobot::Message& message : service.messages()) {
    EXPECT_EQ(message.body.find("late"), std::string::npos);
  }
  EXPECT_EQ(counters.gaveUps, 1);
  EXPECT_EQ(counters.waitingNow, 0);
  EXPECT_NE(log.find(" message send error: " + notSent + "\n"), std::string::npos) << log;
}

TEST(Pacer, AnAlertsWaitLeavesRoomForItsCallsWithinEveryAlertsLimit) {
  // One send per 25 s and a 30 s wait: an alert whose calls may take 5 s waits for the next send;
  // one whose calls may take 35 s has 10 s left of the 45 every alert has, and is refused at once.
  for (auto [delivery, waits] : {std::pair{5s, true}, std::pair{35s, false}}) {
    SCOPED_TRACE(delivery.count());
    PaceClock clock(100);
    RecordingRobot service(clock);
    PaceSettings settings = settingsWithWait(30s);
    settings.limits[static_cast<std::size_t>(alerts::Service::dingtalk)].windows = {{2, 50s}};
    Pacer pacer(settings, clock, nullptr, 1024);
    TwoThreads threads(clock);
    const Robot robot = robotNamed("calls");
    threads.send(pacer, 0, std::make_shared<TestAlert>(robot, "first", service), "first");
    threads.send(pacer, 0,
                 std::make_shared<TestAlert>(robot, "second", service, "m", 20'000, delivery),
                 "second");
    for (const Answered& answer : threads.run()) {
      if (answer.text == "first") continue;
      EXPECT_EQ(static_cast<bool>(answer.outcome.delivery), waits) << answer.outcome.notSent;
      if (!waits) {
        EXPECT_NE(answer.outcome.notSent.find("nothing can be sent"), std::string::npos);
      }
    }
  }
}

TEST(Pacer, WhatWouldWaitBeyondTheBoundsIsRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<void(PaceSettings&)> set;
    std::string refusal;   // after the robot's label
    std::size_t kept = 0;  // bytes each alert keeps besides its text
  };
  const Case cases[] = {
      {"alerts of a robot", [](PaceSettings& s) { s.robotAlerts = 3; },
       ": 3 alerts already wait for it"},
      {"bytes of a robot", [](PaceSettings& s) { s.robotBytes = 30; },
       ": 27 bytes already wait for it"},
      {"alerts in all", [](PaceSettings& s) { s.totalAlerts = 4; },
       ": 4 alerts already wait for robots"},
      {"bytes in all", [](PaceSettings& s) { s.totalBytes = 40; },
       ": 37 bytes already wait for robots"},
      {"bytes a robot's alerts keep besides their texts",
       [](PaceSettings& s) { s.robotBytes = 330; }, ": 327 bytes already wait for it", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaceClock clock(100);
    RecordingRobot service(clock);
    // One alert goes alone; the next send is 30 s later, within the wait.
    PaceSettings settings = settingsWithWait(40s);
    settings.limits[static_cast<std::size_t>(alerts::Service::dingtalk)].windows = {{2, 60s}};
    c.set(settings);
    Counters counters;
    Pacer pacer(settings, clock, &counters, 1024);
    TwoThreads threads(clock);
    // Two robots, one alert alone to each, then three waiting for one and one for the other
    // (9 and 10 bytes each), then the one too many.
    auto alert = [&](const Robot& robot, const std::string& text) {
      auto made = std::make_shared<TestAlert>(robot, text, service);
      made->kept = c.kept;
      return made;
    };
    const Robot robot = robotNamed("bounded");
    for (int i = 0; i < 4; ++i) {
      std::string text = "fits" + std::to_string(i);
      threads.send(pacer, 0, alert(robot, text), text);
    }
    const Robot other = robotNamed("other");
    for (int i = 0; i < 2; ++i) {
      std::string text = "other" + std::to_string(i);
      threads.send(pacer, 0, alert(other, text), text);
    }
    bool robotBound = c.name.find("robot") != std::string::npos;
    const Robot& full = robotBound ? robot : other;
    threads.send(pacer, 0, alert(full, "refused"), "refused");
    std::vector<Answered> answers = threads.run();
    ASSERT_EQ(answers.size(), 7u);
    for (const Answered& answer : answers) {
      if (answer.text == "refused") {
        EXPECT_EQ(answer.outcome.notSent,
                  full.label() + " at its rate limit (2 messages per 60 s)" + c.refusal);
        // At once: waiting, it would have gone with the next send, 30 s on.
        EXPECT_LT(answer.answered - answer.asked, 15s);
      } else {
        EXPECT_TRUE(answer.outcome.delivery) << answer.text;
      }
    }
    EXPECT_EQ(counters.refusals, 1);
  }
}

TEST(Pacer, APausedRobotsAlertIsRefusedAtOnceWhenThePauseOutlastsItsBound) {
  PaceClock clock(100);
  RecordingRobot service(clock);
  service.answer = [](auto&) { return kTooFast; };
  Counters counters;
  Pacer pacer(settingsWithWait(30s), clock, &counters, 1024);
  TwoThreads threads(clock);
  const Robot robot = robotNamed("paused");
  threads.send(pacer, 0, std::make_shared<TestAlert>(robot, "first", service), "first");
  threads.send(pacer, 1, std::make_shared<TestAlert>(robot, "second", service), "second", 1s);
  std::vector<Answered> answers = threads.run();
  ASSERT_EQ(answers.size(), 2u);
  for (const Answered& answer : answers) {
    EXPECT_FALSE(answer.outcome.delivery);
    // The pause: 600 s from the refusal.
    EXPECT_TRUE(answer.outcome.notSent.starts_with(
        robot.label() +
        " at its rate limit (20 messages per 60 s): nothing can be sent to it for "))
        << answer.outcome.notSent;
    EXPECT_TRUE(answer.outcome.notSent.ends_with("s more"));
    EXPECT_LT(answer.answered - answer.asked, 15s);  // not at the end of its 30 s wait
  }
  EXPECT_EQ(service.messages().size(), 1u);  // refused by the service, and not sent again
}

TEST(Pacer, MergedAlertsRefusedForThePauseOfTheirRobotAreAnsweredAtOnceWhenItOutlastsTheirWait) {
  // The burst goes alone; the three after it wait and go merged 3.75 s on, and the service
  // refuses that message: its 600 s pause outlasts their 30 s wait, so they are answered then,
  // not at the end of their wait.
  PaceClock clock(100);
  RecordingRobot service(clock);
  service.answer = [](const std::string& body) {
    return body.find(" alerts\\n\\n") != std::string::npos ? kTooFast : kOk;
  };
  Counters counters;
  Pacer pacer(settingsWithWait(30s), clock, &counters, 1024);
  TwoThreads threads(clock);
  const Robot robot = robotNamed("paused while they waited");
  for (int i = 0; i < 8; ++i) {
    std::string text = "alert" + std::to_string(i);
    threads.send(pacer, 0, std::make_shared<TestAlert>(robot, text, service), text);
  }
  testing::internal::CaptureStderr();
  std::vector<Answered> answers = threads.run();
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_EQ(answers.size(), 8u);
  std::size_t refused = 0;
  for (const Answered& answer : answers) {
    if (answer.outcome.delivery) continue;
    ++refused;
    const std::string& why = answer.outcome.notSent;
    EXPECT_TRUE(why.starts_with(robot.label() +
                                " at its rate limit (20 messages per 60 s): nothing can be sent "
                                "to it for 600 s more"))
        << why;
    EXPECT_LT(answer.answered - answer.asked, 15s) << answer.text;
    EXPECT_NE(log.find(" message send error: " + why + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(counters.refusals, 3);
  EXPECT_EQ(counters.gaveUps, 0);
  EXPECT_EQ(counters.waitingNow, 0);
  EXPECT_EQ(service.messages().size(), 6u);  // the burst and the refused message, nothing after
}

TEST(Pacer, DistinctRobotsNeitherWaitNorMerge) {
  PaceClock clock;
  RecordingRobot service(clock);
  Counters counters;
  Pacer pacer(settingsWithWait(30s), clock, &counters);
  TwoThreads threads(clock);
  constexpr int kRobots = 4000;
  for (int i = 0; i < kRobots; ++i) {
    std::string text = "robot" + std::to_string(i);
    threads.send(pacer, i % 2, std::make_shared<TestAlert>(robotNamed(text), text, service), text);
  }
  std::vector<Answered> answers = threads.run();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRobots));
  for (const Answered& answer : answers) {
    ASSERT_TRUE(answer.outcome.delivery);
    EXPECT_EQ(answer.outcome.carried, 1u);
  }
  std::set<std::string> bodies;
  for (const RecordingRobot::Message& message : service.messages()) bodies.insert(message.body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kRobots));
  EXPECT_EQ(counters.waited + counters.mergedMessages + counters.refusals + counters.gaveUps, 0);
}

}  // namespace
}  // namespace chat
