/*
 * Sets up the client side of TLS: two contexts that differ in lowest version, protocol offer and
 * session keeping, plus the per-connection name check. A connection made from either context needs
 * expectServerName before its handshake, since the context verifies the chain but knows no host
 * name. After a failed handshake, handshakeErrorText reads the verdict from the same SSL object.
 */
#include "net/tls_peer.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "core/control_escape.hpp"
#include "net/root_store.hpp"
#include "net/tls_sessions.hpp"

namespace net {
namespace {

boost::asio::ssl::context makeContext(int minVersion) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  // The security level of the system's OpenSSL configuration still applies on top.
  SSL_CTX_set_min_proto_version(context.native_handle(), minVersion);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_3_VERSION);
  trustSharedRoots(context.native_handle());
  return context;
}

boost::asio::ssl::context makeHttpsContext() {
  boost::asio::ssl::context context = makeContext(TLS1_2_VERSION);
  static constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  // Each protocol name follows its length byte: 1 + 2 + 1 + 8 = 12 bytes. The literal's closing
  // null is not part of the list, hence the minus one.
  SSL_CTX_set_alpn_protos(context.native_handle(), kProtocols, sizeof kProtocols - 1);
  TlsSessions::keepSessionsOf(context.native_handle());
  return context;
}

bool isIpAddress(const std::string& name) {
  // Sized for IPv6, so the 4 bytes of an IPv4 address fit too.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

boost::asio::ssl::context& smtpTlsContext() {
  static boost::asio::ssl::context context = makeContext(TLS1_VERSION);
  return context;
}

boost::asio::ssl::context& httpsTlsContext() {
  static boost::asio::ssl::context context = makeHttpsContext();
  return context;
}

core::Status expectServerName(SSL* ssl, std::string_view serverName) {
  // "[::1]" becomes "::1", while "[]" becomes empty and is refused below.
  if (serverName.size() >= 2 && serverName.front() == '[' && serverName.back() == ']') {
    serverName = serverName.substr(1, serverName.size() - 2);
  }
  if (serverName.empty()) return core::Error{"tls: no server name to verify the certificate for"};
  // The C calls need a terminating null, which a string_view does not promise.
  std::string name(serverName);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpAddress(name)) {
    // No server name is sent for an address, because server name indication carries only DNS
    // names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1) return {};
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1 &&
        SSL_set_tlsext_host_name(ssl, name.c_str()) == 1) {
      return {};
    }
  }
  return core::Error{"tls: unusable server name \"" + core::escapeControls(name) + "\""};
}

std::string handshakeErrorText(SSL* ssl, const boost::system::error_code& error) {
  long verdict = SSL_get_verify_result(ssl);
  // The verdict is also X509_V_OK when the handshake ended before any certificate was checked, so
  // the connection's own error is given then.
  if (verdict != X509_V_OK) {
    return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verdict);
  }
  return "tls: handshake: " + error.message();
}

}  // namespace net
