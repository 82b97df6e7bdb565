#include "net/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <unordered_map>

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

// One call's wait: the answer is handed back to the call's own thread, where it cancels the
// timer (set to the deadline) that the call waits on.
class Waiter final : public LookupWaiter, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(const asio::any_io_executor& executor, Clock::time_point deadline)
      : signal(executor, deadline) {}

  void deliver(const LookupOutcome& answer) override {
    asio::post(signal.get_executor(), [self = shared_from_this(), answer] {
      self->outcome = answer;
      self->signal.cancel();
    });
  }

  asio::steady_timer signal;
  std::optional<LookupOutcome> outcome;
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
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
  resolveOnSystemThreads(host, port, waiter);
  co_await waiter->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->outcome && !waiter->outcome->error) {
    if (cache.size() >= kMaxCachedNames) cache.clear();
    cache[key] = Cached{waiter->outcome->addresses, now + kCacheFor};
  }
  co_return waiter->outcome;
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
