#pragma once

#include <optional>
#include <string>
#include <unordered_map>

namespace net {

// The HTTPS services, by approach key, whose last new connection chose HTTP/1.1, and whether
// each gave a TLS session the last time a call waited for one. At most 256 per thread: when
// that many are known, all are forgotten.
class Http1Services {
 public:
  // A new connection to `key` is up: HTTP/1.1 over TLS or not. A service already known keeps
  // what it is known for.
  void chose(const std::string& key, bool http1OverTls);
  // Empty when `key` is not known to speak HTTP/1.1 only; else whether it gave a session the
  // last time.
  std::optional<bool> gaveSession(const std::string& key) const;
  // Records whether a service known to speak HTTP/1.1 gave a session; false when not known.
  bool recordSession(const std::string& key, bool given);

 private:
  std::unordered_map<std::string, bool> gaveSession_;
};

}  // namespace net
