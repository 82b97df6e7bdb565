#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// The path and query of an HTTP request target, the path percent-decoded.
struct RequestTarget {
  std::string path;
  std::string_view rawQuery;  // a view into the target, without the "?"; empty when there is none
};

// Origin form ("/a?b") or absolute form ("http://host/a?b"); nothing for any other form or for
// a malformed percent escape. The query is a view into `target`.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// The canonical form of a path: one "/" between segments, no "." or ".." segments, rooted,
// trailing "/" kept.
std::string cleanPath(std::string_view path);

// Percent-encodes what may not stand as it is in a path, for a Location header.
std::string escapePath(std::string_view path);

}  // namespace server
