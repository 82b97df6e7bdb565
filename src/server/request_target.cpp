/*
 * Splits a request target into a decoded path and a raw query, and brings paths to one canonical
 * form. Cleaning works on the decoded text, so escaped dots and slashes count like plain ones:
 * "/a%2F%2E%2E/b" becomes "/b". Cleaning a clean path changes nothing, so a caller can compare the
 * two to decide on a redirect.
 */
#include "server/request_target.hpp"

#include <algorithm>
#include <vector>

#include "core/percent_encoding.hpp"

namespace server {
namespace {

// The part of an absolute-form target from the path on ("http://h/p?q" gives "/p?q").
std::optional<std::string_view> stripSchemeAndAuthority(std::string_view target) {
  std::size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  std::string_view rest = target.substr(schemeEnd + 3);
  std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return std::string_view("/");
  rest = rest.substr(pathStart);
  return rest;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    std::optional<std::string_view> pathAndQuery = stripSchemeAndAuthority(target);
    if (!pathAndQuery) return std::nullopt;
    target = *pathAndQuery;
  }
  RequestTarget parsed;
  // Looked for before decoding, so that an escaped "?" stays in the path: "/a%3Fb?c" gives the
  // path "/a?b" and the query "c".
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    parsed.rawQuery = target.substr(question + 1);
    target = target.substr(0, question);
  }
  std::optional<std::string> path = core::percentDecode(target);
  if (!path) return std::nullopt;
  parsed.path = path->empty() ? "/" : std::move(*path);
  return parsed;
}

namespace {

// Already what cleaning would give: a leading slash, and no empty, "." or ".." segment but for
// the empty one a trailing slash leaves. Nearly every caller's path is.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The empty segment after a last slash is not looked at: "/a/" passes, but "/a//" fails.
  for (std::size_t start = 1; start < path.size();) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      // At the root there is nothing to remove: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  // Only a slash at the very end counts: "/a/b/.." gives "/a", and "/a/b/../" gives "/a/".
  bool trailingSlash = !path.empty() && path.back() == '/';
  if (trailingSlash) clean += '/';
  return clean;
}

std::string escapePath(std::string_view path) {
  // "?" and "%" are not among the bytes kept, so a decoded path that holds them reads back as the
  // same path.
  return core::percentEncode(path, [](unsigned char byte) {
    return core::isUnreserved(byte) ||
           std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(byte)) !=
               std::string_view::npos;
  });
}

}  // namespace server
