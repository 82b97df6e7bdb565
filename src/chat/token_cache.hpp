#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "chat/wechat_token.hpp"
#include "core/expected.hpp"

namespace chat {

// How long a token with this "expires_in" is handed out: its lifetime less 5 minutes, or less
// a tenth of it when that is shorter (so a short-lived token is still used for most of its
// life). Lifetimes beyond a day count as a day.
std::chrono::milliseconds usableLifetime(std::chrono::seconds expiresIn);

// WeChat Work access tokens kept in memory across alerts and I/O threads, per corp ID and
// secret. The key is a SHA-256 of both, so the secret itself is not kept. Alerts that find no
// usable token share one token call: each waits within its own limit, so a call that hangs
// holds no one past it, and each is woken on its own executor. Answers without a token or
// without a lifetime are handed to the waiting alerts but not kept; failed calls are not kept
// either. At most `capacity` tokens are kept; a new one beyond that replaces the oldest.
//
// Callers run on executors whose handlers run one at a time (an io_context run by one thread):
// a waiter's wake-up is posted to its executor and must not run beside the waiter itself. A
// waiter (its timer bound to its caller's context) belongs to its caller's coroutine alone, so
// whatever is destroyed with one context holds nothing of another's.
class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Fetch = std::function<boost::asio::awaitable<core::Expected<TokenAnswer>>(
      std::string corpId, std::string secret)>;

  struct Lease {
    std::string token;
    // Kept before this alert asked: the service may have revoked it since.
    bool kept = false;
  };

  TokenCache(Fetch fetch, std::size_t capacity, Clock::duration waitLimit);

  // A usable token; else the token call's error, or a time-out once the wait limit has passed.
  boost::asio::awaitable<core::Expected<Lease>> token(const std::string& corpId,
                                                      const std::string& secret);

  // The service refused `token`: it is not handed out again. A newer token for the same key
  // stays.
  void drop(const std::string& corpId, const std::string& secret, const std::string& token);

 private:
  struct Kept {
    std::string token;
    Clock::time_point usableUntil;
    Clock::time_point storedAt;
  };
  struct Waiter;
  struct Flight;
  using Outcome = core::Expected<std::string>;

  struct Joined {
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<Flight> started;  // set when the flight is new: its token call is to start
  };

  std::optional<std::string> usableToken(const std::string& key, Clock::time_point now);
  std::variant<std::string, Joined> join(const std::string& key,
                                         const boost::asio::any_io_executor& executor);
  std::optional<Outcome> leave(const std::string& key, const std::shared_ptr<Waiter>& waiter);
  boost::asio::awaitable<void> fetchFor(std::shared_ptr<Flight> flight, std::string corpId,
                                        std::string secret);
  void finish(Flight& flight, const core::Expected<TokenAnswer>& answer);
  void keep(const std::string& key, const TokenAnswer& answer, Clock::time_point now);

  const Fetch fetch_;
  const std::size_t capacity_;
  const Clock::duration waitLimit_;

  std::mutex mutex_;  // guards what follows
  std::unordered_map<std::string, Kept> kept_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace chat
