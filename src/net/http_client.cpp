/*
 * Turns one JSON POST into a chain of hops that share a single deadline. httpPostJson parses the
 * URL, then loops: each hop finds its approach, leases a connection or session from the thread's
 * pool and runs one exchange. An HTTP/2 session gets the request as fields, an HTTP/1.1 connection
 * as serialized bytes. A followed redirect replaces the target for the next turn; any other
 * answer, or a failure, ends the loop.
 */
#include "net/http_client.hpp"

#include <chrono>
#include <utility>

#include "net/connection_pool.hpp"
#include "net/connector.hpp"
#include "net/freed_memory.hpp"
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

// The bytes of an HTTP/1.1 request: origin-form to the chat service, absolute-form to a proxy
// for plain HTTP.
std::string http1Request(const HopRequest& request, const Approach& approach) {
  std::string bytes;
  bytes.reserve(256 + request.target.size() + request.body.size());
  bytes += request.post ? "POST " : "GET ";
  if (approach.forwarded()) bytes += request.scheme + "://" + request.authority;
  bytes += request.target;
  bytes += " HTTP/1.1\r\nHost: ";
  bytes += request.authority;
  bytes += "\r\n";
  if (!request.authorization.empty()) bytes += "Authorization: " + request.authorization + "\r\n";
  if (approach.forwarded() && !approach.proxy->userInfo.empty()) {
    bytes += "Proxy-Authorization: " + basicCredentials(approach.proxy->userInfo) + "\r\n";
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
  core::Expected<Approach> approach = approachTo(target);
  if (!approach) co_return approach.error();
  HopRequest request{post,
                     target.scheme,
                     target.authority(),
                     target.requestTarget,
                     target.userInfo.empty() ? "" : basicCredentials(target.userInfo),
                     post ? body : std::string_view(),
                     keptAnswerBytes};
  // The lease stays in this coroutine's frame across the exchange, so the session or connection
  // pointer taken from it is used only while the lease exists.
  core::Expected<ConnectionLease> lease =
      co_await ConnectionPool::ofThisThread().take(*approach, deadline);
  if (!lease) co_return lease.error();
  if (H2Session* session = lease->session())
    co_return co_await session->exchange(request, deadline);
  // The connection takes the request as a string_view. The temporary string lives until the whole
  // co_await expression has finished, which is what keeps that view valid.
  co_return co_await lease->connection()->exchange(http1Request(request, *approach), deadline,
                                                   keptAnswerBytes);
}

}  // namespace

asio::awaitable<core::Expected<HttpAnswer>> httpPostJson(std::string url, std::string body,
                                                         std::size_t keptAnswerBytes) {
  CallInFlight inFlight;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCallTimeLimitMs);
  core::Expected<UrlTarget> target = parseUrlTarget(url);
  if (!target) co_return core::Error{"POST: " + target.error().text};
  // Failures name the URL the call was given, whatever redirects followed; formatted only then.
  const std::string_view given = url;
  // The result of parsing is dereferenced unchecked because the same text has parsed above. This
  // holds only while `url` stays unmodified, since `given` is a view of it.
  auto failure = [given](std::string_view reason) {
    return core::Error{"POST " + parseUrlTarget(given)->shown() + ": " + std::string(reason)};
  };
  if (!isWebScheme(target->scheme)) {
    co_return failure("unsupported protocol scheme \"" + target->scheme + "\"");
  }
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    core::Expected<HopAnswer> answer =
        co_await exchange(*target, post, body, deadline, keptAnswerBytes);
    if (!answer) co_return failure(answer.error().text);
    // A redirect status without a Location is handed to the caller as the final answer.
    if (!isFollowedRedirect(answer->status) || answer->location.empty()) {
      co_return HttpAnswer{answer->status, std::move(answer->body)};
    }
    // `redirects` counts those already followed, so the check comes before following another: with
    // 10 followed, the eleventh request's answer may not redirect again.
    if (redirects == kMaxRedirects) co_return failure("stopped after 10 redirects");
    core::Expected<UrlTarget> next = resolveReference(*target, answer->location);
    if (!next) co_return failure("redirect: " + next.error().text);
    if (!isWebScheme(next->scheme)) {
      co_return failure("redirect to unsupported protocol scheme \"" + next->scheme + "\"");
    }
    if (Clock::now() >= deadline) {
      co_return failure("timed out (5 s call limit) while following redirects");
    }
    // Covers 301, 302 and 303; 307 and 308 leave `post` as it is. Nothing sets it back to true, so
    // a 303 followed by a 307 still goes on as a GET.
    if (answer->status <= 303) post = false;  // the body is dropped
    target = std::move(*next);
  }
}

}  // namespace net
