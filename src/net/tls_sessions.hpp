#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace net {

// The TLS sessions an I/O thread keeps, the last one each chat service gave per approach, so
// that a new connection resumes it instead of paying a full handshake. Only the thread's own
// connections use them: no locks.
class TlsSessions {
 public:
  static TlsSessions& ofThisThread();

  // Makes connections from `context` hand the sessions servers give them to the thread's store.
  static void keepSessionsOf(SSL_CTX* context);

  // Before the handshake: the connection offers the approach's kept session, if any, and the
  // sessions it is given are kept for the approach.
  void offer(SSL* ssl, const std::string& approachKey);
  bool holds(const std::string& approachKey) const { return sessions_.count(approachKey) != 0; }
  // Runs each time a session is kept for an approach.
  void whenKept(std::function<void(const std::string& approachKey)> kept) {
    whenKept_ = std::move(kept);
  }

  ~TlsSessions();

 private:
  TlsSessions() = default;
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  void keep(const std::string& approachKey, SSL_SESSION* session);

  std::unordered_map<std::string, SSL_SESSION*> sessions_;
  std::function<void(const std::string&)> whenKept_;
};

}  // namespace net
