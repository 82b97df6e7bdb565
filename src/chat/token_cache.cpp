/*
 * Caches access tokens under a hash of their credentials and lets concurrent callers with the same
 * credentials share one fetch. token() gets from join() either a kept token or a place in a
 * flight; the caller that created the flight also spawns fetchFor(), and each waits on its own
 * timer. finish() ends the flight, hands its outcome to the waiters and wakes them, and leave()
 * collects it. mutex_ guards the maps, the flights and the outcomes, and is never held across a
 * suspension. The cache must outlive its fetches, which use it through a plain pointer.
 */
#include "chat/token_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "core/as_tuple.hpp"
#include "core/duration_text.hpp"

namespace chat {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::milliseconds kMargin = std::chrono::minutes(5);
constexpr std::chrono::seconds kLongestLifetime = std::chrono::hours(24);

// SHA-256 of the corp ID's length, the corp ID and the secret; nothing when hashing failed.
std::optional<std::string> keyOf(const std::string& corpId, const std::string& secret) {
  // The length shows where the corp ID ends: "ab" with "c" gives "2:abc", "a" with "bc" gives
  // "1:abc".
  std::string material = std::to_string(corpId.size()) + ':' + corpId + secret;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(material.data(), material.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
      1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string timeOut(std::chrono::steady_clock::duration limit) {
  return "timed out (" +
         core::durationText(std::chrono::duration_cast<std::chrono::milliseconds>(limit)) +
         " call limit) waiting for the token call";
}

}  // namespace

std::chrono::milliseconds usableLifetime(std::chrono::seconds expiresIn) {
  // Capped while still in seconds, so a huge lifetime cannot overflow as milliseconds. The margin
  // is a tenth of the lifetime but at most five minutes: 7,200 s leaves 6,900 s, and 100 s leaves
  // 90 s.
  std::chrono::milliseconds lifetime = std::min(expiresIn, kLongestLifetime);
  return lifetime - std::min(kMargin, lifetime / 10);
}

// One caller suspended in token(). That caller owns it, while the flight holds only a weak
// reference, so a caller that goes away is not kept alive by the fetch.
struct TokenCache::Waiter {
  Waiter(const asio::any_io_executor& executor, Clock::time_point deadline)
      : executor(executor), signal(executor, deadline) {}

  const asio::any_io_executor executor;
  asio::steady_timer signal;       // used on the waiter's own thread only
  std::optional<Outcome> outcome;  // set under the cache's mutex
};

// One fetch in progress and those waiting for it. It stays in flights_ until finish() removes it.
struct TokenCache::Flight {
  std::string key;
  std::vector<std::weak_ptr<Waiter>> waiters;
  bool finished = false;
};

TokenCache::TokenCache(Fetch fetch, std::size_t capacity, Clock::duration waitLimit)
    : fetch_(std::move(fetch)), capacity_(capacity), waitLimit_(waitLimit) {}

asio::awaitable<core::Expected<TokenCache::Lease>> TokenCache::token(const std::string& corpId,
                                                                     const std::string& secret) {
  std::optional<std::string> key = keyOf(corpId, secret);
  if (!key) co_return core::Error{"token cache: SHA-256 failed"};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::variant<std::string, Joined> joined = join(*key, executor);
  if (auto* usable = std::get_if<std::string>(&joined)) co_return Lease{std::move(*usable), true};

  auto& [waiter, started] = std::get<Joined>(joined);
  if (started) {
    // Spawned rather than awaited, so the starter's deadline ends its own wait but not the fetch
    // that others share. fetchFor takes its strings by value, because the caller's may be gone
    // before it ends. If it throws, the handler still ends the flight; otherwise the flight would
    // stay in the map and later callers would join it in vain.
    asio::co_spawn(executor, fetchFor(started, corpId, secret),
                   [this, flight = started](std::exception_ptr thrown) {
                     if (thrown) finish(*flight, core::Error{"the token call failed unexpectedly"});
                   });
  }
  // Woken early by the flight's end, or at the deadline. Nothing suspends between joining and
  // this wait, so the wake-up posted to this executor cannot come before it.
  co_await waiter->signal.async_wait(core::kAsTuple);
  // The timer's error code is ignored: the outcome, read under the mutex, decides, so an answer
  // that arrives just at the deadline still counts.
  std::optional<Outcome> outcome = leave(*key, waiter);
  if (!outcome) co_return core::Error{timeOut(waitLimit_)};
  if (!*outcome) co_return outcome->error();
  co_return Lease{std::move(**outcome), false};
}

void TokenCache::drop(const std::string& corpId, const std::string& secret,
                      const std::string& token) {
  std::optional<std::string> key = keyOf(corpId, secret);
  if (!key) return;
  std::lock_guard lock(mutex_);
  auto found = kept_.find(*key);
  // Erases only the token the caller names, so a late complaint about an old token leaves its
  // replacement in place.
  if (found != kept_.end() && found->second.token == token) kept_.erase(found);
}

// Called with mutex_ held. An expired entry is removed when it is looked up.
std::optional<std::string> TokenCache::usableToken(const std::string& key, Clock::time_point now) {
  auto found = kept_.find(key);
  if (found == kept_.end()) return std::nullopt;
  if (now < found->second.usableUntil) return found->second.token;
  kept_.erase(found);
  return std::nullopt;
}

std::variant<std::string, TokenCache::Joined> TokenCache::join(
    const std::string& key, const asio::any_io_executor& executor) {
  Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  // Lookup and joining share one lock, and finish() stores the token and removes the flight under
  // one lock too, so no caller can miss both and start a needless second fetch.
  if (std::optional<std::string> usable = usableToken(key, now)) return std::move(*usable);
  Joined joined{std::make_shared<Waiter>(executor, now + waitLimit_), nullptr};
  // For a new key operator[] inserts a null pointer, which tells this caller that it has to start
  // the flight.
  std::shared_ptr<Flight>& flight = flights_[key];
  if (!flight) {
    flight = std::make_shared<Flight>(Flight{key, {}, false});
    joined.started = flight;
  }
  flight->waiters.push_back(joined.waiter);
  return joined;
}

// The waiter's outcome when its flight has ended; else it leaves the flight, whose end no
// longer concerns it.
std::optional<TokenCache::Outcome> TokenCache::leave(const std::string& key,
                                                     const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->outcome) return std::move(*waiter->outcome);
  if (auto flight = flights_.find(key); flight != flights_.end()) {
    std::erase_if(flight->second->waiters, [&waiter](const std::weak_ptr<Waiter>& joined) {
      // Neither ordered before the other means that both share one owner, which is the same
      // waiter; this needs no lock() on the weak pointer.
      return !joined.owner_before(waiter) && !waiter.owner_before(joined);
    });
  }
  return std::nullopt;
}

asio::awaitable<void> TokenCache::fetchFor(std::shared_ptr<Flight> flight, std::string corpId,
                                           std::string secret) {
  core::Expected<TokenAnswer> answer = co_await fetch_(std::move(corpId), std::move(secret));
  finish(*flight, answer);
}

void TokenCache::finish(Flight& flight, const core::Expected<TokenAnswer>& answer) {
  Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    // A second call for the same flight does nothing, so the first outcome stands.
    if (flight.finished) return;
    flight.finished = true;
    // From here on the next caller starts a new flight, or finds the token kept below. Errors are
    // not kept, so a failure is followed by a fresh attempt.
    flights_.erase(flight.key);
    if (answer) keep(flight.key, *answer, now);
    Outcome outcome = answer ? Outcome(answer->accessToken) : Outcome(answer.error());
    for (const std::weak_ptr<Waiter>& joined : flight.waiters) {
      if (std::shared_ptr<Waiter> waiter = joined.lock()) {
        waiter->outcome = outcome;
        woken.push_back(std::move(waiter));
      }
    }
    flight.waiters.clear();
  }
  // Each timer is touched only on its own thread; the handler holds the last reference there.
  for (std::shared_ptr<Waiter>& waiter : woken) {
    // Copied out first, because the arguments of post are evaluated in no fixed order and the move
    // into the handler leaves waiter null.
    asio::any_io_executor executor = waiter->executor;
    asio::post(executor, [waiter = std::move(waiter)] { waiter->signal.cancel(); });
  }
}

void TokenCache::keep(const std::string& key, const TokenAnswer& answer, Clock::time_point now) {
  // Such an answer still reaches the callers already waiting, but is not kept for later ones.
  // Called with mutex_ held.
  if (answer.accessToken.empty() || answer.lifetime <= std::chrono::seconds(0)) return;
  // Replacing a key that is already kept needs no room. Otherwise the entry stored longest ago
  // goes, however recently it was used.
  if (!kept_.contains(key) && kept_.size() >= capacity_) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.storedAt < b.second.storedAt;
    });
    kept_.erase(oldest);
  }
  kept_[key] = Kept{answer.accessToken, now + usableLifetime(answer.lifetime), now};
}

}  // namespace chat
