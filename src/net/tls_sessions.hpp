#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace net {

// The TLS sessions an I/O thread keeps, the last one each chat service gave per route, so that
// a new connection resumes it instead of paying a full handshake. Only the thread's own
// connections use them: no locks.
class TlsSessions {
 public:
  static TlsSessions& ofThisThread();

  // Makes connections from `context` hand the sessions servers give them to the thread's store.
  static void keepSessionsOf(SSL_CTX* context);

  // Before the handshake: the connection offers the route's kept session, if any, and the
  // sessions it is given are kept for the route.
  void offer(SSL* ssl, const std::string& routeKey);
  bool holds(const std::string& routeKey) const { return sessions_.count(routeKey) != 0; }
  // Runs each time a session is kept for a route.
  void whenKept(std::function<void(const std::string& routeKey)> kept) {
    whenKept_ = std::move(kept);
  }

  ~TlsSessions();

 private:
  TlsSessions() = default;
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  void keep(const std::string& routeKey, SSL_SESSION* session);

  std::unordered_map<std::string, SSL_SESSION*> sessions_;
  std::function<void(const std::string&)> whenKept_;
};

}  // namespace net
