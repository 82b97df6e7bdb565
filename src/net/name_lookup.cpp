#include "net/name_lookup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "core/as_tuple.hpp"

namespace net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// As long as libraries commonly keep an answer without looking at its DNS TTL.
constexpr auto kCacheFor = std::chrono::seconds(60);
constexpr std::size_t kMaxCachedNames = 1024;

struct Cached {
  std::shared_ptr<const Addresses> addresses;
  Clock::time_point expires;
};

// Per I/O thread: no lock, and the answers are used on the thread that asked.
thread_local std::unordered_map<std::string, Cached> cache;

// One call's wait: the answer cancels the timer (set to the deadline) that the call waits on.
// The timer is made, cancelled and destroyed on the call's own thread only.
struct Wait {
  Wait(const asio::any_io_executor& executor, Clock::time_point deadline)
      : signal(executor, deadline) {}

  asio::steady_timer signal;
  std::optional<LookupOutcome> outcome;
};

// What the resolver's thread holds of a call. It owns no I/O object, so whichever thread lets
// go of it last may destroy it.
class Delivery final : public LookupWaiter {
 public:
  Delivery(asio::any_io_executor executor, std::weak_ptr<Wait> wait)
      : executor_(std::move(executor)), wait_(std::move(wait)) {}

  void deliver(const LookupOutcome& answer) override {
    asio::post(executor_, [wait = wait_, answer] {
      if (auto held = wait.lock()) {
        held->outcome = answer;
        held->signal.cancel();
      }
    });
  }

 private:
  asio::any_io_executor executor_;
  std::weak_ptr<Wait> wait_;
};

std::shared_ptr<const Addresses> numericAddresses(const std::string& host,
                                                  const std::string& port) {
  boost::system::error_code error;
  asio::ip::address address = asio::ip::make_address(host, error);
  unsigned short number = 0;
  auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error || parsed != std::errc() || end != port.data() + port.size()) return nullptr;
  return std::make_shared<const Addresses>(1, tcp::endpoint(address, number));
}

std::string withoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

asio::awaitable<std::optional<LookupOutcome>> resolve(std::string host, std::string port,
                                                      Clock::time_point deadline) {
  host = withoutBrackets(std::move(host));
  if (auto numeric = numericAddresses(host, port)) co_return LookupOutcome{{}, numeric};
  std::string key = host + " " + port;
  Clock::time_point now = Clock::now();
  if (auto found = cache.find(key); found != cache.end()) {
    if (found->second.expires > now) co_return LookupOutcome{{}, found->second.addresses};
    cache.erase(found);
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<Wait>(executor, deadline);
  auto delivery = std::make_shared<Delivery>(executor, wait);
  resolveOnSystemThreads(host, port, delivery);
  co_await wait->signal.async_wait(core::kAsTuple);
  if (wait->outcome && !wait->outcome->error) {
    if (cache.size() >= kMaxCachedNames) cache.clear();
    cache[key] = Cached{wait->outcome->addresses, now + kCacheFor};
  }
  co_return wait->outcome;
}

asio::awaitable<core::Expected<std::shared_ptr<const Addresses>>> lookUp(
    std::string host, std::string port, Clock::time_point deadline) {
  host = withoutBrackets(std::move(host));
  std::optional<LookupOutcome> outcome = co_await resolve(host, port, deadline);
  if (!outcome) co_return core::Error{"timed out (5 s call limit) while looking up " + host};
  if (outcome->error) co_return core::Error{"lookup " + host + ": " + outcome->error.message()};
  co_return outcome->addresses;
}

}  // namespace net
