#pragma once

#include <string>
#include <string_view>

#include "relay/expected.hpp"

namespace net {

// Where a request goes, as far as it may be shown in a log: scheme, host and port. User
// information, path and query never appear here: chat URLs carry tokens and keys in them.
struct UrlTarget {
  std::string scheme;         // lower case
  std::string host;           // an IPv6 literal keeps its brackets
  std::string port;           // as written in the URL, or empty
  std::string effectivePort;  // the written port, else the scheme's default (empty if unknown)

  // "scheme://host" or "scheme://host:port".
  std::string shown() const;
};

// Parses an absolute URL of any scheme. Fails, with a text that quotes nothing of the URL, when
// it is empty, holds a NUL byte or cannot be parsed.
relay::Expected<UrlTarget> parseUrlTarget(std::string_view url);

}  // namespace net
