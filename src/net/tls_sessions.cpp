#include "net/tls_sessions.hpp"

namespace net {
namespace {

// Routes whose sessions a thread keeps: far more chat services than one relay calls; each
// session is a few kilobytes (it holds the server's certificate).
constexpr std::size_t kMaxRoutes = 256;

void freeRouteKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

// Where a connection's route key is kept, for the session callback.
int routeKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRouteKey);
  return index;
}

}  // namespace

TlsSessions& TlsSessions::ofThisThread() {
  thread_local TlsSessions sessions;
  return sessions;
}

TlsSessions::~TlsSessions() {
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

void TlsSessions::keepSessionsOf(SSL_CTX* context) {
  routeKeyIndex();
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, onNewSession);
}

void TlsSessions::offer(SSL* ssl, const std::string& routeKey) {
  if (auto kept = sessions_.find(routeKey); kept != sessions_.end()) {
    SSL_set_session(ssl, kept->second);
  }
  SSL_set_ex_data(ssl, routeKeyIndex(), new std::string(routeKey));
}

// Called by OpenSSL on the connection's own thread: after a TLS 1.2 handshake, and for each
// ticket a TLS 1.3 server sends.
int TlsSessions::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* routeKey = static_cast<std::string*>(SSL_get_ex_data(ssl, routeKeyIndex()));
  if (!routeKey || !SSL_SESSION_is_resumable(session)) return 0;
  ofThisThread().keep(*routeKey, session);
  return 1;  // the reference is ours now
}

void TlsSessions::keep(const std::string& routeKey, SSL_SESSION* session) {
  auto kept = sessions_.find(routeKey);
  if (kept != sessions_.end()) {
    SSL_SESSION_free(kept->second);
    kept->second = session;
  } else {
    if (sessions_.size() >= kMaxRoutes) {
      SSL_SESSION_free(sessions_.begin()->second);
      sessions_.erase(sessions_.begin());
    }
    sessions_.emplace(routeKey, session);
  }
  if (whenKept_) whenKept_(routeKey);
}

}  // namespace net
