#include "net/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/as_tuple.hpp"
#include "core/io_thread_count.hpp"

namespace net {
namespace asio = boost::asio;
namespace {

// Descriptors left aside for listening, logging and name lookups, and for each I/O thread's
// event loop (its epoll, eventfd and timerfd).
constexpr rlim_t kReservedDescriptors = 64;
constexpr rlim_t kEventLoopDescriptors = 3;

}  // namespace

std::size_t DescriptorBudget::shareOfThisThread() {
  rlimit limit{};
  rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  if (files == RLIM_INFINITY) files = 1 << 20;
  const unsigned threads = core::ioThreadCount();
  const rlim_t reserved = kReservedDescriptors + kEventLoopDescriptors * threads;
  rlim_t usable = files > 2 * reserved ? files - reserved : files / 2;
  // However many threads share it, the outbound half stays half: at least one place each.
  return std::max<std::size_t>(1, usable / 2 / threads);
}

// A waiter's place in line, left on every way out of its frame: the line holds pointers into
// the frame.
class DescriptorBudget::InLine {
 public:
  InLine(std::deque<Waiter>& line, Waiter waiter) : line_(line), signal_(waiter.signal) {
    line_.push_back(waiter);
  }
  ~InLine() {
    // Matches by timer address, which is unique to the frame, whereas several waiters may share a
    // key. A woken waiter has already left the line, so nothing is found for it.
    std::erase_if(line_, [this](const Waiter& waiter) { return waiter.signal == signal_; });
  }
  InLine(const InLine&) = delete;
  InLine& operator=(const InLine&) = delete;

 private:
  std::deque<Waiter>& line_;
  asio::steady_timer* signal_;
};

asio::awaitable<bool> DescriptorBudget::waitInLine(const std::string& key,
                                                   Clock::time_point deadline) {
  asio::steady_timer signal(co_await asio::this_coro::executor, deadline);
  InLine inLine(line_, {&key, &signal});
  auto [error] = co_await signal.async_wait(core::kAsTuple);
  co_return static_cast<bool>(error);  // cancelled by a wake
}

void DescriptorBudget::wakeOne() {
  if (line_.empty()) return;
  Clock::time_point now = now_();
  auto waiter = std::find_if(line_.begin(), line_.end(), [now](const Waiter& waiting) {
    return waiting.signal->expiry() > now;
  });
  if (waiter != line_.end()) wake(waiter);
}

bool DescriptorBudget::wakeOneFor(const std::string& key) {
  if (line_.empty()) return false;
  Clock::time_point now = now_();
  auto waiter = std::find_if(line_.begin(), line_.end(), [&](const Waiter& waiting) {
    return *waiting.key == key && waiting.signal->expiry() > now;
  });
  if (waiter == line_.end()) return false;
  wake(waiter);
  return true;
}

void DescriptorBudget::wake(std::deque<Waiter>::iterator waiter) {
  waiter->signal->cancel();
  line_.erase(waiter);
}

}  // namespace net
