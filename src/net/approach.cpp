/*
 * Chooses between a direct route and one through the environment's proxy, and derives from the
 * route a text key that tells connections apart.
 */
#include "net/approach.hpp"

#include <algorithm>

#include "net/proxy_choice.hpp"

namespace net {
namespace {

const ProxyEnvironment& proxyEnvironment() {
  // Built at the first call and then shared by every thread.
  static const ProxyEnvironment env = ProxyEnvironment::fromProcess();
  return env;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

}  // namespace

std::string Approach::key() const {
  std::string key = target.scheme + "://" + lowerCase(target.host) + ":" + target.effectivePort;
  // Host names ignore case and are lowered, but the user information stays as written, so calls
  // with different proxy credentials get different keys.
  if (proxy)
    key += " via " + lowerCase(proxy->host) + ":" + proxy->effectivePort + " " + proxy->userInfo;
  return key;
}

core::Expected<Approach> approachTo(UrlTarget target) {
  std::string proxy =
      chooseProxy(proxyEnvironment(), target.scheme, target.host, target.effectivePort);
  Approach approach{std::move(target), std::nullopt};
  if (proxy.empty()) return approach;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  core::Expected<UrlTarget> parsed = parseUrlTarget(proxy);
  if (!parsed) return core::Error{"proxy: " + parsed.error().text};
  if (parsed->scheme != "http") {
    return core::Error{"proxy: unsupported proxy scheme \"" + parsed->scheme + "\""};
  }
  approach.proxy = std::move(*parsed);
  return approach;
}

}  // namespace net
