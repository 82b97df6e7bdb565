#include "net/url_target.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace net {
namespace {

core::Error invalid(std::string_view why) {
  return core::Error{"invalid URL (" + std::string(why) + ")"};
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Unreserved, percent-encoded and sub-delimiter characters: what a registered name may hold.
bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Path and query as sent: bytes above 0x7f percent-encoded, the fragment dropped.
std::string requestTargetOf(std::string_view pathAndQuery) {
  pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
  std::string target;
  if (pathAndQuery.empty() || pathAndQuery.front() != '/') target = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : pathAndQuery) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      target += c;
    } else {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 0xf];
    }
  }
  return target;
}

core::Status parseAuthority(std::string_view authority, UrlTarget& target) {
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::optional<std::string> userInfo = percentDecode(authority.substr(0, at));
    if (!userInfo) return invalid("bad user information");
    target.userInfo = std::move(*userInfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    std::string literal(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return invalid("bad IPv6 address");
    target.host = std::string(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (!std::all_of(target.host.begin(), target.host.end(), isHostChar)) {
      return invalid("bad character in host name");
    }
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return invalid("bad port");
    rest.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (!rest.empty() && (ec != std::errc() || end != rest.data() + rest.size() || port > 65535)) {
      return invalid("bad port");
    }
    target.port = std::string(rest);
  }
  return {};
}

// Removes "." and ".." segments from an absolute path.
std::string withoutDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("/./") || path == "/.") {
      path = path.size() == 2 ? std::string_view("/") : path.substr(2);
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      out.erase(std::min(out.size(), out.rfind('/') == std::string::npos ? 0 : out.rfind('/')));
    } else {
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

std::string UrlTarget::authority() const {
  return port.empty() ? host : host + ":" + port;
}

core::Expected<UrlTarget> parseUrlTarget(std::string_view url) {
  if (url.empty()) return invalid("empty");
  if (url.find('\0') != std::string_view::npos) return invalid("NUL byte");
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return invalid("space or control character");
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url.front())) ||
      !std::all_of(url.begin(), url.begin() + colon, isSchemeChar)) {
    return invalid("no scheme");
  }
  UrlTarget target;
  target.scheme = std::string(url.substr(0, colon));
  std::transform(target.scheme.begin(), target.scheme.end(), target.scheme.begin(), ::tolower);
  std::string_view rest = url.substr(colon + 1);
  bool web = target.scheme == "http" || target.scheme == "https";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    if (core::Status ok = parseAuthority(rest.substr(0, end), target); !ok) return ok.error();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (web) {
    return invalid("no host");
  }
  if (web && target.host.empty()) return invalid("no host");
  target.effectivePort = target.port.empty() ? defaultPort(target.scheme) : target.port;
  target.requestTarget = requestTargetOf(rest);
  return target;
}

core::Expected<UrlTarget> resolveReference(const UrlTarget& base, std::string_view reference) {
  std::size_t colon = reference.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(reference.front())) &&
      std::all_of(reference.begin(), reference.begin() + colon, isSchemeChar)) {
    return parseUrlTarget(reference);
  }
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
    basePath = basePath.substr(0, basePath.find('?'));
    path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(reference);
  }
  std::size_t queryAt = path.find_first_of("?#");
  std::string cleaned = withoutDotSegments(path.substr(0, queryAt));
  if (queryAt != std::string::npos) cleaned += path.substr(queryAt);
  // Credentials of the base URL are not carried over: a redirect never sends them on.
  return parseUrlTarget(base.scheme + "://" + base.authority() + cleaned);
}

}  // namespace net
