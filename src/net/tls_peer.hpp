#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace net {

// The client context of every SMTP connection: TLS 1.0 to 1.3 offered, peers verified against
// the shared roots. Built on first use, then shared.
boost::asio::ssl::context& smtpTlsContext();

// The client context of every HTTPS call: TLS 1.2 or later, peers verified against the shared
// roots, HTTP/2 offered before HTTP/1.1, sessions kept per thread and approach (TlsSessions). Built
// on first use, then shared.
boost::asio::ssl::context& httpsTlsContext();

// Binds a connection to the name the server must prove: an IP address (bracketed or not) is
// matched against the certificate's IP subjectAltNames, anything else against its DNS
// subjectAltNames and sent for server name indication. An empty name is refused.
core::Status expectServerName(SSL* ssl, std::string_view serverName);

// The reason a handshake failed: the certificate verifier's verdict when there is one.
std::string handshakeErrorText(SSL* ssl, const boost::system::error_code& error);

}  // namespace net
