#include "net/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

namespace net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Results = tcp::resolver::results_type;

namespace {

// As long as libraries commonly keep an answer without looking at its DNS TTL.
constexpr auto kCacheFor = std::chrono::seconds(60);
constexpr std::size_t kMaxCachedNames = 1024;

struct Cached {
  Results results;
  Clock::time_point expires;
};

// Per I/O thread: no lock, and the answers are used on the thread that asked.
thread_local std::unordered_map<std::string, Cached> cache;

// One lookup: the system's answer lands here, and the timer, set to the deadline, is the
// signal that wakes the waiting call.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), signal(executor) {}
  tcp::resolver resolver;
  asio::steady_timer signal;
  std::optional<std::pair<boost::system::error_code, Results>> outcome;
};

}  // namespace

asio::awaitable<core::Expected<Results>> lookUp(std::string host, std::string port,
                                                Clock::time_point deadline) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string key = host + " " + port;
  Clock::time_point now = Clock::now();
  if (auto found = cache.find(key); found != cache.end()) {
    if (found->second.expires > now) co_return found->second.results;
    cache.erase(found);
  }
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->signal.expires_at(deadline);
  lookup->resolver.async_resolve(host, port,
                                 [lookup](const boost::system::error_code& error, Results results) {
                                   lookup->outcome.emplace(error, std::move(results));
                                   lookup->signal.cancel();
                                 });
  co_await lookup->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!lookup->outcome) {
    co_return core::Error{"timed out (5 s call limit) while looking up " + host};
  }
  auto& [error, results] = *lookup->outcome;
  if (error) co_return core::Error{"lookup " + host + ": " + error.message()};
  if (cache.size() >= kMaxCachedNames) cache.clear();
  cache[key] = Cached{results, now + kCacheFor};
  co_return results;
}

}  // namespace net
