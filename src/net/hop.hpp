#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace net {

using Clock = std::chrono::steady_clock;

// Kept bytes of an answer body, after decoding, unless a call asks for fewer; the rest is read
// and dropped.
inline constexpr std::size_t kKeptAnswerBytes = 1024 * 1024;

// One request of an outbound call: the first one, or the next hop of a redirect.
struct HopRequest {
  bool post = true;           // false: a GET without body (after a 301, 302 or 303)
  std::string scheme;         // "http" or "https"
  std::string authority;      // host[:port], as the Host header or :authority carries it
  std::string target;         // path and query, at least "/"
  std::string authorization;  // "Basic ..." from the URL's user information, or empty
  std::string_view body;      // sent with a POST; outlives the exchange
  std::size_t keptAnswerBytes = kKeptAnswerBytes;  // of the answer's body
};

// An answer whose final header has arrived. The body is decoded (gzip) and bounded by the
// request's keptAnswerBytes; it is cut short when reading it failed or the call's time ran out.
struct HopAnswer {
  long status = 0;
  std::string location;  // the Location header, when there is one
  std::string body;
};

}  // namespace net
