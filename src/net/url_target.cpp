#include "net/url_target.hpp"

#include <curl/curl.h>

#include <memory>

namespace net {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::string UrlTarget::shown() const {
  std::string text = scheme + "://" + host;
  if (!port.empty()) text += ":" + port;
  return text;
}

relay::Expected<UrlTarget> parseUrlTarget(std::string_view url) {
  if (url.empty()) return relay::Error{"invalid URL (empty)"};
  if (url.find('\0') != std::string_view::npos) return relay::Error{"invalid URL (NUL byte)"};
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle) return relay::Error{"out of memory"};
  std::string terminated(url);
  CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return relay::Error{std::string("invalid URL (") + curl_url_strerror(rc) + ")"};
  return UrlTarget{urlPart(handle.get(), CURLUPART_SCHEME), urlPart(handle.get(), CURLUPART_HOST),
                   urlPart(handle.get(), CURLUPART_PORT),
                   urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

}  // namespace net
