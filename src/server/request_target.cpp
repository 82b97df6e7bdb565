#include "server/request_target.hpp"

#include <vector>

namespace server {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigitValue(text[i + 1]);
    int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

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
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    parsed.rawQuery = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  std::optional<std::string> path = percentDecode(target);
  if (!path) return std::nullopt;
  parsed.path = path->empty() ? "/" : std::move(*path);
  return parsed;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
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
  bool trailingSlash = !path.empty() && path.back() == '/';
  if (trailingSlash) clean += '/';
  return clean;
}

std::string escapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace server
