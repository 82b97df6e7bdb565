// The WeChat Work token cache, shared by two io_contexts each run by a thread of its own, as in
// the service. The token call is a fake that counts its calls and can hold its answer.
#include "chat/token_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The token service: answers call n for a corp ID and secret from `answer`, once `release`
// says so.
struct FakeTokenService {
  std::function<core::Expected<TokenAnswer>(const std::string& who, int call)> answer =
      [](const std::string& who, int call) {
        return TokenAnswer{"token-" + who + "-" + std::to_string(call), 7200s};
      };
  std::function<bool()> release = [] { return true; };
  std::atomic<int> calls{0};

  TokenCache::Fetch fetch() {
    return [this](std::string corpId,
                  std::string secret) -> asio::awaitable<core::Expected<TokenAnswer>> {
      int call = ++calls;
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!release()) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return answer(corpId + "/" + secret, call);
    };
  }
};

// Waiters in these tests would wait an hour: one that is not woken when its token call answers
// is left without an outcome.
constexpr auto kNoLimit = std::chrono::hours(1);

struct Outcome {
  int context;
  std::thread::id resumedOn;
  core::Expected<TokenCache::Lease> lease;
};

// Two io_contexts, each run by its own thread, and what the requests spawned on them got.
class TwoThreads {
 public:
  void ask(TokenCache& cache, int context, std::string corpId, std::string secret = "secret") {
    asio::co_spawn(contexts_[context], request(cache, context, corpId, secret), asio::detached);
    ++asked_;
  }

  // Runs both until they have no work left, `meanwhile` on this thread while they do. Requests
  // still unanswered after 10 s are given up: the contexts are stopped.
  void run(const std::function<void()>& meanwhile = [] {}) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this, i] {
        threadOf_[i] = std::this_thread::get_id();
        contexts_[i].run();
      });
    }
    meanwhile();
    if (!waitForAll()) {
      for (asio::io_context& io : contexts_) io.stop();
    }
    for (std::thread& thread : threads) thread.join();
    for (asio::io_context& io : contexts_) io.restart();
  }

  // Waits, within 10 s, until every request asked so far has its outcome.
  bool waitForAll() {
    for (int i = 0; i < 10'000 && answered() < asked_; ++i) std::this_thread::sleep_for(1ms);
    return answered() == asked_;
  }

  std::vector<Outcome> take() {
    std::lock_guard lock(mutex_);
    asked_ -= static_cast<int>(outcomes_.size());
    return std::exchange(outcomes_, {});
  }
  std::thread::id threadOf(int context) const { return threadOf_[context]; }
  // Requests that have begun to ask the cache.
  int started() const { return started_; }

 private:
  asio::awaitable<void> request(TokenCache& cache, int context, std::string corpId,
                                std::string secret) {
    ++started_;
    core::Expected<TokenCache::Lease> lease = co_await cache.token(corpId, secret);
    std::lock_guard lock(mutex_);
    outcomes_.push_back(Outcome{context, std::this_thread::get_id(), std::move(lease)});
  }

  int answered() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(outcomes_.size());
  }

  asio::io_context contexts_[2]{asio::io_context(1), asio::io_context(1)};
  std::thread::id threadOf_[2];
  std::atomic<int> asked_{0};
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
};

std::string tokenOf(const Outcome& outcome) {
  return outcome.lease ? outcome.lease->token : "error: " + outcome.lease.error().text;
}

std::string tokenAsked(TwoThreads& threads, TokenCache& cache, std::string corpId,
                       std::string secret = "secret") {
  threads.ask(cache, 0, std::move(corpId), std::move(secret));
  threads.run();
  std::vector<Outcome> outcomes = threads.take();
  return outcomes.size() == 1 ? tokenOf(outcomes[0]) : "no outcome";
}

TEST(TokenCache, ConcurrentAlertsOnTwoThreadsShareOneTokenCall) {
  constexpr int kPerThread = 50;
  FakeTokenService service;
  TwoThreads threads;
  // The token call answers once every alert has begun to ask.
  service.release = [&] { return threads.started() == 2 * kPerThread; };
  TokenCache cache(service.fetch(), 16, kNoLimit);
  for (int i = 0; i < kPerThread; ++i) {
    for (int context : {0, 1}) threads.ask(cache, context, "corp");
  }
  threads.run();

  std::vector<Outcome> outcomes = threads.take();
  ASSERT_EQ(outcomes.size(), 2u * kPerThread);
  EXPECT_EQ(service.calls, 1);
  std::map<int, int> wokenByTheCall;
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(tokenOf(outcome), "token-corp/secret-1");
    EXPECT_EQ(outcome.resumedOn, threads.threadOf(outcome.context));
    if (outcome.lease && !outcome.lease->kept) ++wokenByTheCall[outcome.context];
  }
  // Each thread runs its alerts one after another; all but the last had joined the call
  // before it answered.
  EXPECT_GE(wokenByTheCall[0], kPerThread - 1);
  EXPECT_GE(wokenByTheCall[1], kPerThread - 1);

  threads.ask(cache, 1, "corp");
  threads.run();
  outcomes = threads.take();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(tokenOf(outcomes[0]), "token-corp/secret-1");
  EXPECT_TRUE(outcomes[0].lease->kept);
  EXPECT_EQ(service.calls, 1);
}

TEST(TokenCache, AHangingTokenCallHoldsNoWaiterPastItsLimit) {
  FakeTokenService service;
  std::atomic<bool> released{false};
  service.release = [&] { return released.load(); };
  TokenCache cache(service.fetch(), 16, 100ms);
  TwoThreads threads;
  for (int i = 0; i < 5; ++i) {
    for (int context : {0, 1}) threads.ask(cache, context, "corp");
  }
  bool allTimedOut = false;
  threads.run([&] {
    allTimedOut = threads.waitForAll();
    released = true;
  });
  EXPECT_TRUE(allTimedOut);
  for (const Outcome& outcome : threads.take()) {
    EXPECT_EQ(tokenOf(outcome), "error: timed out (100 ms call limit) waiting for the token call");
  }
  // The call answered late still serves the next alert.
  EXPECT_EQ(tokenAsked(threads, cache, "corp"), "token-corp/secret-1");
  EXPECT_EQ(service.calls, 1);
}

TEST(TokenCache, AnswersThatAreNotKept) {
  struct Case {
    std::string name;
    core::Expected<TokenAnswer> answer;
    std::string got;
  };
  const Case cases[] = {
      {"failed call", core::Error{"POST https://host: refused"},
       "error: POST https://host: refused"},
      {"no token", TokenAnswer{"", 7200s}, ""},
      {"no lifetime", TokenAnswer{"t", 0s}, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTokenService service;
    service.answer = [&](const std::string&, int) { return c.answer; };
    TokenCache cache(service.fetch(), 16, kNoLimit);
    TwoThreads threads;
    EXPECT_EQ(tokenAsked(threads, cache, "corp"), c.got);
    EXPECT_EQ(tokenAsked(threads, cache, "corp"), c.got);
    EXPECT_EQ(service.calls, 2);
  }
}

TEST(TokenCache, KeptPerCorpAndSecretDroppedWhenRefusedOldestEvicted) {
  FakeTokenService service;
  TokenCache cache(service.fetch(), 3, kNoLimit);
  TwoThreads threads;
  // Corp ID and secret are told apart even where their concatenations are equal.
  EXPECT_EQ(tokenAsked(threads, cache, "ab", "c"), "token-ab/c-1");
  EXPECT_EQ(tokenAsked(threads, cache, "a", "bc"), "token-a/bc-2");
  EXPECT_EQ(tokenAsked(threads, cache, "ab", "c"), "token-ab/c-1");

  // Only the token that was refused is dropped.
  cache.drop("ab", "c", "token-ab/c-0");
  EXPECT_EQ(tokenAsked(threads, cache, "ab", "c"), "token-ab/c-1");
  cache.drop("ab", "c", "token-ab/c-1");
  EXPECT_EQ(tokenAsked(threads, cache, "ab", "c"), "token-ab/c-3");

  // Full at three: a fourth key replaces the one kept longest.
  EXPECT_EQ(tokenAsked(threads, cache, "x", "y"), "token-x/y-4");
  EXPECT_EQ(tokenAsked(threads, cache, "p", "q"), "token-p/q-5");
  EXPECT_EQ(tokenAsked(threads, cache, "ab", "c"), "token-ab/c-3");
  EXPECT_EQ(tokenAsked(threads, cache, "x", "y"), "token-x/y-4");
  EXPECT_EQ(tokenAsked(threads, cache, "a", "bc"), "token-a/bc-6");
}

asio::awaitable<void> askForever(TokenCache& cache) {
  (void)co_await cache.token("corp", "secret");
}

// At the end of the process each context is destroyed with the coroutines it still holds. An
// alert waiting on one context for a token call that runs on another holds nothing of the other,
// so the contexts can go in any order, before the cache. (A timer that outlived its context
// here is a use after free, which AddressSanitizer reports.)
TEST(TokenCache, ContextsGoInAnyOrderWhileAlertsWaitForATokenCall) {
  for (bool callingContextFirst : {true, false}) {
    SCOPED_TRACE(callingContextFirst);
    FakeTokenService service;
    service.release = [] { return false; };  // the token call never answers
    TokenCache cache(service.fetch(), 16, kNoLimit);
    auto calling = std::make_unique<asio::io_context>(1);  // runs the token call
    auto joining = std::make_unique<asio::io_context>(1);  // an alert that waits for it
    asio::co_spawn(*calling, askForever(cache), asio::detached);
    calling->run_for(20ms);
    asio::co_spawn(*joining, askForever(cache), asio::detached);
    joining->run_for(20ms);
    EXPECT_EQ(service.calls, 1);
    if (callingContextFirst) calling.reset();
    joining.reset();
    calling.reset();
  }
}

TEST(TokenCache, UsableLifetimeLeavesFiveMinutesOrATenth) {
  const std::pair<std::chrono::seconds, std::chrono::milliseconds> cases[] = {
      {7200s, 6900s}, {3000s, 2700s}, {600s, 540s},
      {2s, 1800ms},   {1s, 900ms},    {std::chrono::hours(24 * 365), 24h - 5min},
  };
  for (const auto& [expiresIn, usable] : cases) {
    EXPECT_EQ(usableLifetime(expiresIn), usable) << expiresIn.count();
  }
}

}  // namespace
}  // namespace chat
