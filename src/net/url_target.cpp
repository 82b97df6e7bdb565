/*
 * Takes a URL's text apart into a UrlTarget, and resolves a redirect's reference against one.
 * parseUrlTarget checks the bytes of the whole text, cuts off the scheme, gives parseAuthority
 * what stands before the first "/", "?" or "#", and makes the request target from the remainder.
 * Unless the reference is already absolute, resolveReference first builds an absolute URL's text
 * from it and the base; either way parseUrlTarget has the last word.
 */
#include "net/url_target.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "core/percent_encoding.hpp"

namespace net {
namespace {

core::Error invalid(std::string_view why) {
  return core::Error{"invalid URL (" + std::string(why) + ")"};
}

// The character classes of RFC 3986, in ASCII whatever the locale.
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUnreserved(char c) {
  return core::isUnreserved(static_cast<unsigned char>(c));
}
bool isSubDelimiter(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isRegisteredNameChar(char c) {
  return isUnreserved(c) || isSubDelimiter(c);
}
bool isUserInfoChar(char c) {
  return isRegisteredNameChar(c) || c == ':';
}
bool isSchemeChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}
// ASCII characters that no part of a URL may hold, even percent-encoding aside. A "\" would be
// read as "/" by browser-style parsers, and so name another host than the one this parser sees.
enum class UrlByte : unsigned char { allowed, controlOrSpace, neverInUrl };

// One lookup per byte: every chat call's URL goes through this.
constexpr std::array<UrlByte, 256> kUrlBytes = [] {
  // Value-initialized entries are `allowed`, the enumerator 0, so bytes from 0x80 up pass here;
  // requestTargetOf encodes those in the path and query.
  std::array<UrlByte, 256> table{};
  for (int byte = 0; byte <= 0x20; ++byte) table[byte] = UrlByte::controlOrSpace;
  table[0x7f] = UrlByte::controlOrSpace;
  for (unsigned char byte : std::string_view("\"<>\\^`{|}")) table[byte] = UrlByte::neverInUrl;
  return table;
}();

// The error depends on the kind of byte, not on which comes first: NUL, then space or control,
// then the rest. "a<b c" is reported for its space, because "<" only sets a flag while the loop
// goes on.
core::Status onlyUrlCharacters(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return invalid("NUL byte");
  bool neverInUrl = false;
  for (char c : text) {
    // Without the cast, a byte above 0x7f would be a negative index wherever char is signed.
    UrlByte kind = kUrlBytes[static_cast<unsigned char>(c)];
    if (kind == UrlByte::controlOrSpace) return invalid("space or control character");
    neverInUrl = neverInUrl || kind == UrlByte::neverInUrl;
  }
  if (neverInUrl) return invalid("character a URL cannot hold");
  return {};
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// `colon` is the position of the first ":" or npos; requiring it above 0 also ensures that front()
// has a character to read. "a/b:c" has no scheme, since "/" is not a scheme character, so
// resolveReference takes it as a relative path.
bool hasScheme(std::string_view text, std::size_t colon) {
  return colon != std::string_view::npos && colon > 0 && isAlpha(text.front()) &&
         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar);
}

// Path and query as sent: bytes above 0x7f percent-encoded, the fragment dropped.
std::string requestTargetOf(std::string_view pathAndQuery) {
  pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
  std::string target;
  // "?q=1" becomes "/?q=1", and an empty remainder becomes "/".
  if (pathAndQuery.empty() || pathAndQuery.front() != '/') target = "/";
  return target + core::percentEncode(pathAndQuery, [](unsigned char byte) { return byte < 0x80; });
}

// authority = [ userinfo "@" ] host [ ":" port ], exactly as RFC 3986 has it.
core::Status parseAuthority(std::string_view authority, UrlTarget& target) {
  // The last "@" ends the user information, so an earlier one falls inside it, where
  // isUserInfoChar does not admit it. A failure further down may leave `target` partly filled;
  // parseUrlTarget then returns the error and drops it.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::optional<std::string> userInfo =
        core::percentDecode(authority.substr(0, at), isUserInfoChar);
    if (!userInfo) return invalid("bad user information");
    target.userInfo = std::move(*userInfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    // inet_pton needs a terminated string, hence the copy. For "[::1]", `close` is 4 and the
    // literal is the 3 characters "::1". The parsed address is only a validity check; the host
    // keeps the text.
    std::string literal(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return invalid("bad IPv6 address");
    target.host = std::string(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
  } else {
    // The first colon ends the name, so "a:1:2" leaves "1:2" as the port, which fails the digit
    // check.
    std::size_t colon = authority.find(':');
    // Decoded, so that the name looked up is the one every other parser sees; escapes of
    // characters a name cannot hold are refused.
    std::optional<std::string> name =
        core::percentDecode(authority.substr(0, colon), isRegisteredNameChar);
    if (!name || !std::all_of(name->begin(), name->end(), isRegisteredNameChar)) {
      return invalid("bad character in host name");
    }
    target.host = std::move(*name);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return invalid("bad port");
    rest.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // A bare colon, as in "host:", is accepted and leaves the port empty, so the scheme's default
    // applies. The `ec` check is needed beside the range check: on overflow from_chars leaves
    // `port` at 0, which would pass as below 65536.
    if (!std::all_of(rest.begin(), rest.end(), isDigit) ||
        (!rest.empty() &&
         (ec != std::errc() || end != rest.data() + rest.size() || port > 65535))) {
      return invalid("bad port");
    }
    target.port = std::string(rest);
  }
  return {};
}

// Removes "." and ".." segments from an absolute path.
std::string withoutDotSegments(std::string_view path) {
  // For "/a/b/../c", `out` grows to "/a/b", the ".." cuts it back to "/a", and "/c" is added:
  // "/a/c". A final "." or ".." leaves a "/" to copy, so "/a/." gives "/a/".
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("/./") || path == "/.") {
      path = path.size() == 2 ? std::string_view("/") : path.substr(2);
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      // With nothing left to remove, `out` stays empty: "/../a" gives "/a".
      out.erase(std::min(out.size(), out.rfind('/') == std::string::npos ? 0 : out.rfind('/')));
    } else {
      // The search starts after the leading "/", so each piece copied keeps its own slash.
      std::size_t next = path.find('/', 1);
      out += path.substr(0, next);
      path = next == std::string_view::npos ? std::string_view() : path.substr(next);
    }
  }
  return out;
}

}  // namespace

std::string UrlTarget::shown() const {
  return scheme + "://" + authority();
}

// Uses the port as written, not effectivePort: a URL without a port gives the host alone, even
// where the scheme has a default.
std::string UrlTarget::authority() const {
  return port.empty() ? host : host + ":" + port;
}

core::Expected<UrlTarget> parseUrlTarget(std::string_view url) {
  if (url.empty()) return invalid("empty");
  if (core::Status allowed = onlyUrlCharacters(url); !allowed) return allowed.error();
  std::size_t colon = url.find(':');
  if (!hasScheme(url, colon)) return invalid("no scheme");
  UrlTarget target;
  target.scheme = std::string(url.substr(0, colon));
  // Must come before the scheme is compared below and in defaultPort, which match lower case only.
  std::transform(target.scheme.begin(), target.scheme.end(), target.scheme.begin(),
                 [](char c) { return isAlpha(c) ? static_cast<char>(c | 0x20) : c; });
  std::string_view rest = url.substr(colon + 1);
  bool web = target.scheme == "http" || target.scheme == "https";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Cutting the authority off first keeps an "@" or ":" in the path or query from being read as
    // part of it.
    std::size_t end = rest.find_first_of("/?#");
    if (core::Status ok = parseAuthority(rest.substr(0, end), target); !ok) return ok.error();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (web) {
    return invalid("no host");
  }
  // Other schemes may go without a host: "mailto:x" parses with an empty host and the request
  // target "/x".
  if (web && target.host.empty()) return invalid("no host");
  target.effectivePort = target.port.empty() ? defaultPort(target.scheme) : target.port;
  target.requestTarget = requestTargetOf(rest);
  return target;
}

core::Expected<UrlTarget> resolveReference(const UrlTarget& base, std::string_view reference) {
  // Checked whole: removing dot segments could drop the part that holds a bad character.
  if (core::Status allowed = onlyUrlCharacters(reference); !allowed) return allowed.error();
  if (hasScheme(reference, reference.find(':'))) return parseUrlTarget(reference);
  if (reference.starts_with("//"))
    return parseUrlTarget(base.scheme + ":" + std::string(reference));
  std::string path;
  if (reference.empty() || reference.front() == '?' || reference.front() == '#') {
    std::string_view basePath = base.requestTarget;
    path = std::string(basePath.substr(0, basePath.find('?'))) + std::string(reference);
  } else if (reference.front() == '/') {
    path = std::string(reference);
  } else {
    std::string_view basePath = base.requestTarget;
    // The query goes first, as it may hold a "/" of its own: base "/a/b?x=/y" with reference "c"
    // gives "/a/c".
    basePath = basePath.substr(0, basePath.find('?'));
    path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(reference);
  }
  // Only the path loses its dot segments; a "/../" inside the query stays as it is.
  std::size_t queryAt = path.find_first_of("?#");
  std::string cleaned = withoutDotSegments(path.substr(0, queryAt));
  if (queryAt != std::string::npos) cleaned += path.substr(queryAt);
  // Credentials of the base URL are not carried over: a redirect never sends them on.
  return parseUrlTarget(base.scheme + "://" + base.authority() + cleaned);
}

}  // namespace net
