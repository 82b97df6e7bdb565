#include "net/http_client.hpp"

#include <chrono>
#include <utility>

#include "net/call_target.hpp"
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
  if (approach.forwarded()) {
    bytes += request.scheme;
    bytes += "://";
    bytes += request.authority;
  }
  bytes += request.target;
  bytes += " HTTP/1.1\r\nHost: ";
  bytes += request.authority;
  bytes += "\r\n";
  if (!request.authorization.empty()) {
    bytes += "Authorization: ";
    bytes += request.authorization;
    bytes += "\r\n";
  }
  if (approach.forwarded() && !approach.proxy()->userInfo.empty()) {
    bytes += "Proxy-Authorization: " + basicCredentials(approach.proxy()->userInfo) + "\r\n";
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
asio::awaitable<core::Expected<HopAnswer>> exchange(const CallTarget& target, bool post,
                                                    std::string_view body,
                                                    Clock::time_point deadline,
                                                    std::size_t keptAnswerBytes) {
  const Approach& approach = target.approach;
  HopRequest request{post,
                     approach.target().scheme,
                     target.authority,
                     approach.target().requestTarget,
                     target.authorization,
                     post ? body : std::string_view(),
                     keptAnswerBytes};
  core::Expected<ConnectionLease> lease =
      co_await ConnectionPool::ofThisThread().take(approach, deadline);
  if (!lease) co_return lease.error();
  if (H2Session* session = lease->session())
    co_return co_await session->exchange(request, deadline);
  co_return co_await lease->connection()->exchange(http1Request(request, approach), deadline,
                                                   keptAnswerBytes);
}

std::string failureText(const UrlTarget& given, std::string_view reason) {
  return "POST " + given.shown() + ": " + std::string(reason);
}

// The target of the URL a call was given: the thread's recent one, else taken apart and kept.
// Fails with the call's failure text.
core::Expected<std::shared_ptr<const CallTarget>> firstTarget(std::string_view url) {
  RecentCallTargets& recent = RecentCallTargets::ofThisThread();
  if (std::shared_ptr<const CallTarget> kept = recent.find(url)) return kept;
  core::Expected<UrlTarget> parsed = parseUrlTarget(url);
  if (!parsed) return core::Error{"POST: " + parsed.error().text};
  if (!isWebScheme(parsed->scheme)) {
    return core::Error{
        failureText(*parsed, "unsupported protocol scheme \"" + parsed->scheme + "\"")};
  }
  std::string shown = parsed->shown();
  core::Expected<CallTarget> target = callTargetOf(std::move(*parsed));
  if (!target) return core::Error{"POST " + shown + ": " + target.error().text};
  auto made = std::make_shared<const CallTarget>(std::move(*target));
  recent.keep(url, made);
  return made;
}

// The target a redirect leads to. Fails with the reason only.
core::Expected<std::shared_ptr<const CallTarget>> redirectTarget(const UrlTarget& from,
                                                                 std::string_view location,
                                                                 Clock::time_point deadline) {
  core::Expected<UrlTarget> next = resolveReference(from, location);
  if (!next) return core::Error{"redirect: " + next.error().text};
  if (!isWebScheme(next->scheme)) {
    return core::Error{"redirect to unsupported protocol scheme \"" + next->scheme + "\""};
  }
  if (Clock::now() >= deadline) {
    return core::Error{"timed out (5 s call limit) while following redirects"};
  }
  core::Expected<CallTarget> target = callTargetOf(std::move(*next));
  if (!target) return target.error();
  return std::make_shared<const CallTarget>(std::move(*target));
}

}  // namespace

asio::awaitable<core::Expected<HttpAnswer>> httpPostJson(std::string url, std::string body,
                                                         std::size_t keptAnswerBytes) {
  CallInFlight inFlight;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCallTimeLimitMs);
  core::Expected<std::shared_ptr<const CallTarget>> target = firstTarget(url);
  if (!target) co_return target.error();
  // Failures name the URL the call was given, whatever redirects followed.
  const UrlTarget& given = (*target)->approach.target();
  std::shared_ptr<const CallTarget> hop = *target;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    core::Expected<HopAnswer> answer =
        co_await exchange(*hop, post, body, deadline, keptAnswerBytes);
    if (!answer) co_return core::Error{failureText(given, answer.error().text)};
    if (!isFollowedRedirect(answer->status) || answer->location.empty()) {
      co_return HttpAnswer{answer->status, std::move(answer->body)};
    }
    if (redirects == kMaxRedirects) {
      co_return core::Error{failureText(given, "stopped after 10 redirects")};
    }
    core::Expected<std::shared_ptr<const CallTarget>> next =
        redirectTarget(hop->approach.target(), answer->location, deadline);
    if (!next) co_return core::Error{failureText(given, next.error().text)};
    if (answer->status <= 303) post = false;  // the body is dropped
    hop = std::move(*next);
  }
}

}  // namespace net
