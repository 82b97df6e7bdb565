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
#include <memory>
#include <string_view>
#include <utility>

#include "net/curl_engine.hpp"
#include "net/proxy_choice.hpp"
#include "net/root_store.hpp"
#include "net/url_target.hpp"

namespace net {
namespace asio = boost::asio;
namespace {

using Outcome = relay::Expected<HttpAnswer>;
using Completion = asio::any_completion_handler<void(Outcome)>;

constexpr long kMaxRedirects = 10;
// Every later hop to a loopback host goes direct too, whatever proxy the first hop took.
constexpr const char* kNeverProxied = "localhost,127.0.0.0/8,::1";

const ProxyEnvironment& proxyEnvironment() {
  static const ProxyEnvironment env = ProxyEnvironment::fromProcess();
  return env;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// One JSON POST on the shared engine. It owns everything curl points into (URL, body, header
// list, buffers) for as long as the easy handle lives.
class JsonPost final : public CurlTransfer {
 public:
  JsonPost(std::string url, std::string body, UrlTarget target, std::string proxy)
      : url_(std::move(url)),
        body_(std::move(body)),
        target_(std::move(target)),
        proxy_(std::move(proxy)),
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
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_POSTREDIR, 0L);  // 301/302/303 become GET without body; 307/308 keep the POST
    set(CURLOPT_AUTOREFERER, 0L);
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(CURLOPT_PROXY, proxy_.c_str());  // "" connects directly and keeps curl off the environment
    set(CURLOPT_NOPROXY, kNeverProxied);
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_TIMEOUT_MS, kCallTimeLimitMs);
    set(CURLOPT_CONNECTTIMEOUT_MS, kCallTimeLimitMs);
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

  void finished(CURLcode result) override {
    asio::post(resumeOn_, [done = std::move(done_), outcome = outcome(result)]() mutable {
      std::move(done)(std::move(outcome));
    });
  }

  relay::Error failure(std::string_view reason) const {
    return relay::Error{"POST " + target_.shown() + ": " + std::string(reason)};
  }

 private:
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

  // Sees every header line of every answer, interim and redirect answers included; notes when
  // the header of the answer that will be the result is complete.
  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self) {
    auto* post = static_cast<JsonPost*>(self);
    std::string_view line(data, size * count);
    if (startsWithNoCase(line, "HTTP/")) {
      post->redirectNamed_ = false;
    } else if (startsWithNoCase(line, "location:")) {
      post->redirectNamed_ = true;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(post->easy_, CURLINFO_RESPONSE_CODE, &status);
      bool interim = status < 200;
      bool followed = status / 100 == 3 && post->redirectNamed_;
      if (!interim && !followed) post->finalHeaderSeen_ = true;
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
  std::string proxy_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  CURLcode setupError_ = CURLE_OK;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool redirectNamed_ = false;
  bool finalHeaderSeen_ = false;
  std::string answerBody_;
  Completion done_;
  asio::any_io_executor resumeOn_;
};

}  // namespace

asio::awaitable<Outcome> httpPostJson(std::string url, std::string body) {
  CurlEngine& engine = CurlEngine::shared();  // libcurl is initialised before any call into it
  relay::Expected<UrlTarget> target = parseUrlTarget(url);
  if (!target) co_return relay::Error{"POST: " + target.error().text};
  if (target->scheme != "http" && target->scheme != "https") {
    co_return relay::Error{"POST " + target->shown() + ": unsupported protocol scheme \"" +
                           target->scheme + "\""};
  }
  std::string proxy =
      chooseProxy(proxyEnvironment(), target->scheme, target->host, target->effectivePort);

  auto post = std::make_unique<JsonPost>(std::move(url), std::move(body), std::move(*target),
                                         std::move(proxy));
  if (relay::Status ready = post->configure(); !ready) co_return ready.error();
  asio::any_io_executor resumeOn =
      asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto done) {
        post->whenDone(Completion(std::move(done)), std::move(resumeOn));
        engine.run(std::move(post));
      },
      asio::use_awaitable);
}

}  // namespace net
