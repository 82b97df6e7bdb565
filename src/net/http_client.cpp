#include "net/http_client.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/connection_pool.hpp"
#include "net/connector.hpp"
#include "net/url_target.hpp"

namespace net {
namespace asio = boost::asio;
namespace {

constexpr int kMaxRedirects = 10;

bool isWebScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A storm of held calls leaves the allocator's arenas large; once the thread has no call in
// flight again, what it freed goes back to the system.
class CallsInFlight {
 public:
  CallsInFlight() { peak_ = std::max(peak_, ++count_); }
  ~CallsInFlight() {
    if (--count_ == 0 && peak_ >= kStorm) {
      peak_ = 0;
      malloc_trim(0);
    }
  }

 private:
  static constexpr std::size_t kStorm = 1000;
  static thread_local std::size_t count_;
  static thread_local std::size_t peak_;
};
thread_local std::size_t CallsInFlight::count_ = 0;
thread_local std::size_t CallsInFlight::peak_ = 0;

// The bytes of an HTTP/1.1 request: origin-form to the chat service, absolute-form to a proxy
// for plain HTTP.
std::string http1Request(const HopRequest& request, const Route& route) {
  std::string bytes;
  bytes.reserve(256 + request.target.size() + request.body.size());
  bytes += request.post ? "POST " : "GET ";
  if (route.forwarded()) bytes += request.scheme + "://" + request.authority;
  bytes += request.target;
  bytes += " HTTP/1.1\r\nHost: ";
  bytes += request.authority;
  bytes += "\r\n";
  if (!request.authorization.empty()) bytes += "Authorization: " + request.authorization + "\r\n";
  if (route.forwarded() && !route.proxy->userInfo.empty()) {
    bytes += "Proxy-Authorization: " + basicCredentials(route.proxy->userInfo) + "\r\n";
  }
  if (request.post) {
    bytes += "Content-Type: application/json\r\nContent-Length: ";
    bytes += std::to_string(request.body.size());
    bytes += "\r\n";
  }
  bytes += "Accept-Encoding: gzip\r\n\r\n";
  if (request.post) bytes += request.body;
  return bytes;
}

// One hop: a kept connection or session when there is one, else a new connection.
asio::awaitable<core::Expected<HopAnswer>> exchange(const UrlTarget& target, bool post,
                                                    std::string_view body,
                                                    Clock::time_point deadline,
                                                    std::size_t keptAnswerBytes) {
  core::Expected<Route> route = routeTo(target);
  if (!route) co_return route.error();
  HopRequest request{post,
                     target.scheme,
                     target.authority(),
                     target.requestTarget,
                     target.userInfo.empty() ? "" : basicCredentials(target.userInfo),
                     post ? body : std::string_view(),
                     keptAnswerBytes};
  ConnectionPool& pool = ConnectionPool::ofThisThread();
  std::string key = route->key();
  if (auto session = pool.session(key)) co_return co_await session->exchange(request, deadline);
  core::Expected<ConnectionPool::Taken> taken = co_await pool.take(key, deadline);
  if (!taken) co_return taken.error();
  if (taken->waitTimedOut) co_return connectTimeout(*route);
  if (taken->session) co_return co_await taken->session->exchange(request, deadline);
  std::unique_ptr<Http1Connection> connection = std::move(taken->connection);
  std::uint64_t opening = taken->opening;
  if (!connection) {
    core::Expected<NewConnection> fresh = co_await connect(*route, deadline);
    if (!fresh) {
      pool.connected(key, opening, nullptr);
      pool.closed();
      co_return fresh.error();
    }
    // Calls woken by this run only once this one waits: the session is in the pool by then.
    pool.connected(key, opening, &*fresh);
    if (fresh->http2) {
      pool.addSession(key, fresh->http2);
      co_return co_await fresh->http2->exchange(request, deadline);
    }
    connection = std::move(fresh->http1);
  }
  core::Expected<HopAnswer> answer =
      co_await connection->exchange(http1Request(request, *route), deadline, keptAnswerBytes);
  pool.settled(key, opening);
  if (connection->reusable()) {
    pool.keep(key, std::move(connection));
  } else {
    connection.reset();
    pool.closed();
  }
  co_return answer;
}

}  // namespace

asio::awaitable<core::Expected<HttpAnswer>> httpPostJson(std::string url, std::string body,
                                                         std::size_t keptAnswerBytes) {
  CallsInFlight inFlight;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCallTimeLimitMs);
  core::Expected<UrlTarget> target = parseUrlTarget(url);
  if (!target) co_return core::Error{"POST: " + target.error().text};
  std::string shown = target->shown();
  auto failure = [&shown](std::string_view reason) {
    return core::Error{"POST " + shown + ": " + std::string(reason)};
  };
  if (!isWebScheme(target->scheme)) {
    co_return failure("unsupported protocol scheme \"" + target->scheme + "\"");
  }
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    core::Expected<HopAnswer> answer =
        co_await exchange(*target, post, body, deadline, keptAnswerBytes);
    if (!answer) co_return failure(answer.error().text);
    if (!isFollowedRedirect(answer->status) || answer->location.empty()) {
      co_return HttpAnswer{answer->status, std::move(answer->body)};
    }
    if (redirects == kMaxRedirects) co_return failure("stopped after 10 redirects");
    core::Expected<UrlTarget> next = resolveReference(*target, answer->location);
    if (!next) co_return failure("redirect: " + next.error().text);
    if (!isWebScheme(next->scheme)) {
      co_return failure("redirect to unsupported protocol scheme \"" + next->scheme + "\"");
    }
    if (Clock::now() >= deadline) {
      co_return failure("timed out (5 s call limit) while following redirects");
    }
    if (answer->status <= 303) post = false;  // the body is dropped
    target = std::move(*next);
  }
}

}  // namespace net
