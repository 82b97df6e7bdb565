#include "net/tls_sessions.hpp"

namespace net {
namespace {

// Approaches whose sessions a thread keeps: far more chat services than one relay calls; each
// session is a few kilobytes (it holds the server's certificate).
constexpr std::size_t kMaxApproaches = 256;

void freeApproachKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

// Where a connection's approach key is kept, for the session callback.
int approachKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeApproachKey);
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
  approachKeyIndex();
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, onNewSession);
}

void TlsSessions::offer(SSL* ssl, const std::string& approachKey) {
  if (auto kept = sessions_.find(approachKey); kept != sessions_.end()) {
    SSL_set_session(ssl, kept->second);
  }
  SSL_set_ex_data(ssl, approachKeyIndex(), new std::string(approachKey));
}

// Called by OpenSSL on the connection's own thread: after a TLS 1.2 handshake, and for each
// ticket a TLS 1.3 server sends.
int TlsSessions::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* approachKey = static_cast<std::string*>(SSL_get_ex_data(ssl, approachKeyIndex()));
  if (!approachKey || !SSL_SESSION_is_resumable(session)) return 0;
  ofThisThread().keep(*approachKey, session);
  return 1;  // the reference is ours now
}

void TlsSessions::keep(const std::string& approachKey, SSL_SESSION* session) {
  auto kept = sessions_.find(approachKey);
  if (kept != sessions_.end()) {
    SSL_SESSION_free(kept->second);
    kept->second = session;
  } else {
    if (sessions_.size() >= kMaxApproaches) {
      SSL_SESSION_free(sessions_.begin()->second);
      sessions_.erase(sessions_.begin());
    }
    sessions_.emplace(approachKey, session);
  }
  if (whenKept_) whenKept_(approachKey);
}

}  // namespace net
