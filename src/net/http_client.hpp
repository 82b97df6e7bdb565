#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/expected.hpp"
#include "net/hop.hpp"

namespace net {

// An outbound call's answer: its status and its decoded body, of which at most the call's
// keptAnswerBytes are kept (the rest is read and dropped).
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Each call's time limit, from its start: name lookup, connecting, TLS, sending, redirects,
// waiting and reading the body.
inline constexpr long kCallTimeLimitMs = 5000;

// POSTs `body` with Content-Type "application/json" and resumes the caller with the answer,
// whatever its status, or with an Error whose text names the method, the scheme and host, and
// the reason (never the path or query: they carry tokens).
//
// Only http and https are spoken, for the first request and every redirect. Redirects: at most
// 10; 301, 302 and 303 go on as a GET without body, 307 and 308 repeat the POST; no Referer.
// The proxy comes from the environment (see proxy_choice.hpp). gzip answers are decoded. HTTP/2
// is used over TLS when the server offers it. Certificates are checked against the shared root
// store. Once the final answer's header has arrived, nothing that goes wrong while reading its
// body (the time limit included) is an error: the part read is the body.
//
// Connections are kept per I/O thread and reused by later calls on that thread.
boost::asio::awaitable<core::Expected<HttpAnswer>> httpPostJson(
    std::string url, std::string body, std::size_t keptAnswerBytes = kKeptAnswerBytes);

}  // namespace net
