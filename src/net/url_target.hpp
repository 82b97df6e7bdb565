#pragma once

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace net {

// An absolute URL taken apart for a request. Only scheme, host and port may be shown in a log:
// user information, path and query carry tokens and keys.
struct UrlTarget {
  std::string scheme;         // lower case
  std::string host;           // percent-decoded; an IPv6 literal keeps its brackets
  std::string port;           // as written in the URL, or empty
  std::string effectivePort;  // the written port, else the scheme's default (empty if unknown)
  std::string userInfo;       // before the "@", percent-decoded, or empty
  std::string requestTarget;  // path and query as sent, at least "/"; no fragment

  // "scheme://host" or "scheme://host:port".
  std::string shown() const;
  // "host" or "host:port", as the Host header carries it.
  std::string authority() const;
};

// Parses an absolute URL of any scheme. Fails, with a text that quotes nothing of the URL, when
// it is empty, holds a space, control or NUL byte or one of "\"<>\\^`{|}", or cannot be parsed;
// its authority must be exactly as RFC 3986 writes one (user information, host and port, of
// their characters and percent-escapes only). Bytes above 0x7f in the path and query are
// percent-encoded.
core::Expected<UrlTarget> parseUrlTarget(std::string_view url);

// A redirect's Location, absolute or relative, taken relative to the URL that answered. The
// base URL's user information is not carried over.
core::Expected<UrlTarget> resolveReference(const UrlTarget& base, std::string_view reference);

}  // namespace net
