#include "net/approach.hpp"

#include <algorithm>

#include "net/proxy_choice.hpp"

namespace net {
namespace {

const ProxyEnvironment& proxyEnvironment() {
  static const ProxyEnvironment env = ProxyEnvironment::fromProcess();
  return env;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

}  // namespace

Approach::Approach(UrlTarget target, std::optional<UrlTarget> proxy)
    : target_(std::move(target)), proxy_(std::move(proxy)) {
  key_ = target_.scheme + "://" + lowerCase(target_.host) + ":" + target_.effectivePort;
  if (proxy_)
    key_ +=
        " via " + lowerCase(proxy_->host) + ":" + proxy_->effectivePort + " " + proxy_->userInfo;
}

core::Expected<Approach> approachTo(UrlTarget target) {
  std::string proxy =
      chooseProxy(proxyEnvironment(), target.scheme, target.host, target.effectivePort);
  if (proxy.empty()) return Approach(std::move(target), std::nullopt);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  core::Expected<UrlTarget> parsed = parseUrlTarget(proxy);
  if (!parsed) return core::Error{"proxy: " + parsed.error().text};
  if (parsed->scheme != "http") {
    return core::Error{"proxy: unsupported proxy scheme \"" + parsed->scheme + "\""};
  }
  return Approach(std::move(target), std::move(*parsed));
}

}  // namespace net
