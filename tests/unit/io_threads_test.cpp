// The end of the I/O threads: a coroutine that the stop cuts off, as the drain limit does, ends
// on the thread that ran it, while that thread's thread-local state (where kept connections and
// sessions live) is still there, and before stop() returns.
#include "sendMsg/io_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sendMsg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::mutex eventsMutex;
std::vector<std::string> events;

void note(std::string_view what) {
  std::ostringstream event;
  event << what << " on " << std::this_thread::get_id();
  std::lock_guard lock(eventsMutex);
  events.push_back(event.str());
}

// Thread-local state, as an I/O thread keeps it.
struct ThreadState {
  ~ThreadState() { note("thread state ends"); }
};
thread_local ThreadState threadState;

// What a cut-off coroutine holds.
struct Held {
  ~Held() { note("coroutine ends"); }
};

asio::awaitable<void> waitForever(std::atomic<int>& started) {
  Held held;
  (void)&threadState;  // the thread's state exists from here on
  note("coroutine starts");
  ++started;
  asio::steady_timer never(co_await asio::this_coro::executor, 1h);
  co_await never.async_wait(asio::use_awaitable);
}

TEST(IoThreads, WhatTheStopCutsOffEndsOnItsOwnThreadBeforeItsThreadState) {
  events.clear();
  IoThreads threads;
  std::atomic<int> started{0};
  std::vector<asio::io_context*> contexts = threads.contexts();
  for (asio::io_context* context : contexts) {
    asio::co_spawn(*context, waitForever(started), asio::detached);
  }
  threads.run();
  for (int i = 0; i < 1000 && started < static_cast<int>(contexts.size()); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  threads.stop();

  std::lock_guard lock(eventsMutex);
  ASSERT_EQ(events.size(), 3 * contexts.size());
  for (const std::string& start : events) {
    if (!start.starts_with("coroutine starts")) continue;
    std::string thread = start.substr(start.find(" on "));
    auto at = [&](const std::string& what) {
      return std::find(events.begin(), events.end(), what + thread) - events.begin();
    };
    EXPECT_LT(at("coroutine starts"), at("coroutine ends")) << thread;
    EXPECT_LT(at("coroutine ends"), at("thread state ends")) << thread;
    EXPECT_LT(at("thread state ends"), static_cast<std::ptrdiff_t>(events.size())) << thread;
  }
}

}  // namespace
}  // namespace sendMsg
