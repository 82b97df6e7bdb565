#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "net/curl_engine.hpp"
#include "net/curl_library.hpp"
#include "net/proxy_choice.hpp"
#include "net/root_store.hpp"
#include "net/url_target.hpp"

namespace net {
namespace asio = boost::asio;
namespace {

using Outcome = relay::Expected<HttpAnswer>;
using Completion = asio::any_completion_handler<void(Outcome)>;

constexpr int kMaxRedirects = 10;
// Chat answers are a few hundred bytes; curl's default 16 KiB read buffer per call in flight
// is more than a held alert needs.
constexpr long kReadBufferBytes = 4096;

const ProxyEnvironment& proxyEnvironment() {
  static const ProxyEnvironment env = ProxyEnvironment::fromProcess();
  return env;
}

// One JSON POST on the shared engine. It owns everything curl points into (URL, body, header
// list, buffers) for as long as the easy handle lives.
class JsonPost final : public CurlTransfer {
 public:
  JsonPost(std::string url, std::string body, UrlTarget target)
      : url_(std::move(url)),
        body_(std::move(body)),
        target_(std::move(target)),
        deadline_(Clock::now() + std::chrono::milliseconds(kCallTimeLimitMs)),
        easy_(curl_easy_init()) {}

  ~JsonPost() override {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  CURL* easy() const override { return easy_; }

  // Sets every option that shapes the call, so that no library default or environment variable
  // decides how an alert leaves the host. Fails if curl refuses any of them.
  relay::Status configure() {
    if (easy_ == nullptr) return failure("client setup failed (out of memory)");
    // An empty "Expect:" keeps curl from waiting for a "100 Continue" before larger bodies.
    for (const char* header : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* extended = curl_slist_append(headers_, header);
      if (extended == nullptr) return failure("client setup failed (out of memory)");
      headers_ = extended;
    }
    set(CURLOPT_ERRORBUFFER, errorBuffer_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body_.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_HTTPHEADER, headers_);
    // Redirects are followed here, hop by hop (see finished), so that each hop gets its own
    // scheme check and proxy choice and only the five redirect statuses are followed.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_AUTOREFERER, 0L);
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    aimAt(url_, target_);
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // No files for curl to load per connection: the roots come from the shared store.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &JsonPost::onSslContext);
    set(CURLOPT_HEADERFUNCTION, &JsonPost::onHeaderLine);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_BUFFERSIZE, kReadBufferBytes);
    set(CURLOPT_WRITEFUNCTION, &JsonPost::onBody);
    set(CURLOPT_WRITEDATA, this);
    if (setupError_ != CURLE_OK) {
      return failure(std::string("client setup failed (") + curl_easy_strerror(setupError_) + ")");
    }
    return {};
  }

  // Must be called before the transfer runs. `resumeOn` keeps the waiting side's executor busy
  // until the outcome has been handed back to it.
  void whenDone(Completion done, asio::any_io_executor resumeOn) {
    done_.swap(done);  // Boost 1.81's move assignment of any_completion_handler recurses forever
    resumeOn_ = std::move(resumeOn);
  }

  Next finished(CURLcode result) override {
    if (std::optional<Redirect> redirect = redirectToFollow()) {
      relay::Status next = follow(*redirect);
      if (next) return Next::RunAgain;
      deliver(next.error());
      return Next::Done;
    }
    deliver(outcome(result));
    return Next::Done;
  }

  relay::Error failure(std::string_view reason) const {
    return relay::Error{"POST " + target_.shown() + ": " + std::string(reason)};
  }

 private:
  using Clock = std::chrono::steady_clock;

  void deliver(Outcome outcome) {
    asio::post(resumeOn_, [done = std::move(done_), outcome = std::move(outcome)]() mutable {
      std::move(done)(std::move(outcome));
    });
  }

  // Points the handle at one hop: its URL, its own proxy (or none: "" also keeps curl off the
  // environment), and what is left of the call's time.
  void aimAt(const std::string& url, const UrlTarget& target) {
    proxy_ = chooseProxy(proxyEnvironment(), target.scheme, target.host, target.effectivePort);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    long leftMs = std::max<long>(1, static_cast<long>(left.count()));
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROXY, proxy_.c_str());
    set(CURLOPT_TIMEOUT_MS, leftMs);
    set(CURLOPT_CONNECTTIMEOUT_MS, leftMs);
    // Waiting to learn whether a connection multiplexes only pays where it can (HTTP/2 comes
    // with TLS); over plain HTTP it would hold a burst of alerts until the first one's answer.
    set(CURLOPT_PIPEWAIT, target.scheme == "https" ? 1L : 0L);
  }

  // The target of a redirect to follow, once its header has arrived: 301, 302 and 303 with a
  // Location go on as GET, 307 and 308 repeat the POST; any other answer is the result.
  struct Redirect {
    long status;
    std::string location;
  };

  std::optional<Redirect> redirectToFollow() {
    if (!finalHeaderSeen_) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
      return std::nullopt;
    }
    const char* location = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return std::nullopt;
    return Redirect{status, location};
  }

  relay::Status follow(const Redirect& redirect) {
    if (++redirects_ > kMaxRedirects) return failure("stopped after 10 redirects");
    relay::Expected<UrlTarget> next = parseUrlTarget(redirect.location);
    if (!next) return failure("redirect: " + next.error().text);
    if (next->scheme != "http" && next->scheme != "https") {
      return failure("redirect to unsupported protocol scheme \"" + next->scheme + "\"");
    }
    if (Clock::now() >= deadline_) return failure("time limit reached while following redirects");
    if (redirect.status <= 303) set(CURLOPT_HTTPGET, 1L);  // the body is dropped
    aimAt(redirect.location, *next);
    if (setupError_ != CURLE_OK) return failure(curl_easy_strerror(setupError_));
    finalHeaderSeen_ = false;
    answerBody_.clear();
    errorBuffer_[0] = '\0';
    return {};
  }

  template <class Value>
  void set(CURLoption option, Value value) {
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (setupError_ == CURLE_OK) setupError_ = rc;
  }

  Outcome outcome(CURLcode result) {
    if (result != CURLE_OK && !finalHeaderSeen_) {
      return failure(errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(result));
    }
    HttpAnswer answer;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(answerBody_);
    return answer;
  }

  static CURLcode onSslContext(CURL*, void* sslContext, void*) {
    trustSharedRoots(static_cast<SSL_CTX*>(sslContext));
    return CURLE_OK;
  }

  // Notes when the header of this hop's answer is complete (interim 1xx answers aside): from
  // then on, a failure while reading the body only shortens it.
  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self) {
    auto* post = static_cast<JsonPost*>(self);
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(post->easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) post->finalHeaderSeen_ = true;
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* post = static_cast<JsonPost*>(self);
    size_t length = size * count;
    size_t room = kKeptAnswerBytes - std::min(kKeptAnswerBytes, post->answerBody_.size());
    post->answerBody_.append(data, std::min(length, room));
    return length;
  }

  std::string url_;
  std::string body_;
  UrlTarget target_;
  Clock::time_point deadline_;
  std::string proxy_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  CURLcode setupError_ = CURLE_OK;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool finalHeaderSeen_ = false;
  int redirects_ = 0;
  std::string answerBody_;
  Completion done_;
  asio::any_io_executor resumeOn_;
};

}  // namespace

asio::awaitable<Outcome> httpPostJson(std::string url, std::string body) {
  if (relay::Status loaded = loadCurlLibrary(); !loaded) {
    co_return relay::Error{"POST: HTTP client library not loaded: " + loaded.error().text};
  }
  // libcurl is initialised before any call into it
  relay::Expected<CurlEngine*> engine = CurlEngine::shared();
  if (!engine) co_return relay::Error{"POST: " + engine.error().text};
  relay::Expected<UrlTarget> target = parseUrlTarget(url);
  if (!target) co_return relay::Error{"POST: " + target.error().text};
  if (target->scheme != "http" && target->scheme != "https") {
    co_return relay::Error{"POST " + target->shown() + ": unsupported protocol scheme \"" +
                           target->scheme + "\""};
  }
  auto post = std::make_unique<JsonPost>(std::move(url), std::move(body), std::move(*target));
  if (relay::Status ready = post->configure(); !ready) co_return ready.error();
  asio::any_io_executor resumeOn =
      asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto done) {
        post->whenDone(Completion(std::move(done)), std::move(resumeOn));
        (*engine)->run(std::move(post));
      },
      asio::use_awaitable);
}

}  // namespace net
