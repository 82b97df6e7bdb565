// Parses arbitrary bytes as a URL and, when they hold a line feed, resolves what follows it as a
// redirect's Location against what precedes it. Checks that nothing crashes, that whatever is
// accepted is made only of what a request may carry (nothing a URL cannot hold, no fragment, no
// credentials of the base URL after a redirect), and that a parsed target parses again to itself.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url_target.hpp"

namespace {

bool cannotBeInUrl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f ||
         std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

bool isRegisteredNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

void require(bool sound) {
  if (!sound) std::abort();
}

void checkTarget(const net::UrlTarget& target) {
  require(!target.scheme.empty() && std::none_of(target.scheme.begin(), target.scheme.end(),
                                                 [](char c) { return c >= 'A' && c <= 'Z'; }));
  bool bracketed =
      target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']';
  require(bracketed || std::all_of(target.host.begin(), target.host.end(), isRegisteredNameChar));
  require(std::all_of(target.port.begin(), target.port.end(),
                      [](char c) { return c >= '0' && c <= '9'; }));
  std::string_view request = target.requestTarget;
  require(request.starts_with('/') && request.find('#') == std::string_view::npos);
  require(std::none_of(request.begin(), request.end(), cannotBeInUrl));
  require(std::none_of(request.begin(), request.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));

  if (target.scheme != "http" && target.scheme != "https") return;
  // What a hop sends parses again to the same target.
  core::Expected<net::UrlTarget> again =
      net::parseUrlTarget(target.scheme + "://" + target.authority() + target.requestTarget);
  require(again && again->host == target.host && again->port == target.port &&
          again->requestTarget == target.requestTarget && again->userInfo.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view url = input.substr(0, newline);
  core::Expected<net::UrlTarget> base = net::parseUrlTarget(url);
  require(!base || std::none_of(url.begin(), url.end(), cannotBeInUrl));
  if (!base) return 0;
  checkTarget(*base);
  if (newline == std::string_view::npos) return 0;
  std::string_view location = input.substr(newline + 1);
  core::Expected<net::UrlTarget> next = net::resolveReference(*base, location);
  if (!next) return 0;
  require(std::none_of(location.begin(), location.end(), cannotBeInUrl));
  // The base URL's credentials never follow a redirect; a Location may carry its own.
  require(next->userInfo.empty() || location.find('@') != std::string_view::npos);
  checkTarget(*next);
  return 0;
}
