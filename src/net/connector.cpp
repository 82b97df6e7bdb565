/*
 * Opens a new connection to a target in up to three stages, over one stream that is moved from
 * each to the next. connect reaches the proxy if the approach has one, else the target, then asks
 * for a tunnel if the approach needs it, then runs the TLS handshake for https. The deadline is
 * set once on the stream and travels with it, so all the stages share the same time. The first
 * stage to fail ends the attempt with its error text.
 */
#include "net/connector.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <tuple>

#include "core/as_tuple.hpp"
#include "core/base64.hpp"
#include "net/handshake_gate.hpp"
#include "net/name_lookup.hpp"
#include "net/tcp_connect.hpp"
#include "net/tls_peer.hpp"
#include "net/tls_sessions.hpp"

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

asio::awaitable<core::Expected<core::TcpStream>> openTcp(const UrlTarget& peer,
                                                         Clock::time_point deadline) {
  auto addresses = co_await lookUp(peer.host, peer.effectivePort, deadline);
  if (!addresses) co_return addresses.error();
  core::TcpStream stream(co_await asio::this_coro::executor);
  // An absolute time, not a span per operation: the tunnel request and the handshake run on what
  // the TCP connect has left of it.
  stream.expires_at(deadline);
  boost::system::error_code error = co_await connectFirst(stream, **addresses);
  // Worded as in connectTimeout, so running out of time reads the same whether it is noticed here
  // or by a caller.
  if (error == beast::error::timeout) {
    co_return core::Error{ioFailureText(error, "connecting to " + peer.authority())};
  }
  if (error) co_return core::Error{"connect " + peer.authority() + ": " + error.message()};
  stream.socket().set_option(asio::ip::tcp::no_delay(true), error);
  co_return std::move(stream);
}

// Asks the proxy for a tunnel to the target; the stream then carries the target's bytes.
asio::awaitable<core::Status> openTunnel(core::TcpStream& stream, const Approach& approach) {
  std::string authority = approach.target.host + ":" + approach.target.effectivePort;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Empty user information sends no header at all. The credentials go to the proxy alone, ahead of
  // the tunnel.
  if (!approach.proxy->userInfo.empty()) {
    request += "Proxy-Authorization: " + basicCredentials(approach.proxy->userInfo) + "\r\n";
  }
  request += "\r\n";
  auto [writeError, n] = co_await asio::async_write(stream, asio::buffer(request), core::kAsTuple);
  if (writeError)
    co_return core::Error{"proxy: " + ioFailureText(writeError, "asking for a tunnel")};
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body
  auto [readError, m] = co_await http::async_read_header(stream, buffer, parser, core::kAsTuple);
  if (readError) co_return core::Error{"proxy: " + ioFailureText(readError, "asking for a tunnel")};
  // Integer division keeps the class of the status: 200 and 204 give 2 and pass, 407 gives 4 and
  // is refused.
  if (parser.get().result_int() / 100 != 2) {
    co_return core::Error{"proxy refused the tunnel: " + std::to_string(parser.get().result_int()) +
                          " " + std::string(parser.get().reason())};
  }
  // Bytes read past the header sit in this local buffer and could not be read from the stream
  // again, so going on would lose the start of the target's data.
  if (buffer.size() != 0) co_return core::Error{"proxy sent bytes before the tunnel was up"};
  co_return core::Status{};
}

asio::awaitable<core::Expected<NewConnection>> startTls(core::TcpStream stream,
                                                        const Approach& approach) {
  const UrlTarget& target = approach.target;
  std::string key = approach.key();
  // Taken before the TLS state is made: a handshake that waits for its place holds none of it.
  HandshakeGate::Place place = co_await HandshakeGate::ofThisThread().enter(key, stream.expiry());
  auto tls = std::make_unique<TlsStream>(std::move(stream), httpsTlsContext());
  if (core::Status named = expectServerName(tls->native_handle(), target.host); !named) {
    co_return named.error();
  }
  // Must come before the handshake, whose first message is where a client proposes to resume a
  // session.
  TlsSessions::ofThisThread().offer(tls->native_handle(), key);
  auto [error] = co_await tls->async_handshake(asio::ssl::stream_base::client, core::kAsTuple);
  if (error == beast::error::timeout)
    co_return core::Error{ioFailureText(error, "in the TLS handshake")};
  if (error) co_return core::Error{handshakeErrorText(tls->native_handle(), error)};
  // The name points into the TLS state's own memory and is not freed here. When no protocol was
  // agreed the length stays 0, which compares unequal to "h2" and so means HTTP/1.1.
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &protocol, &length);
  NewConnection connection;
  if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
    // The session outlives this call and bounds each of its calls by the call's own deadline.
    tls->next_layer().expires_never();
    auto session = H2Session::start(std::move(tls));
    if (!session) co_return session.error();
    connection.http2 = std::move(*session);
  } else {
    connection.http1 = std::make_unique<Http1Connection>(std::move(tls));
  }
  co_return connection;
}

}  // namespace

// The approach is held by reference across every suspension, so it must outlive the awaited call.
asio::awaitable<core::Expected<NewConnection>> connect(const Approach& approach,
                                                       Clock::time_point deadline) {
  auto stream = co_await openTcp(approach.proxy ? *approach.proxy : approach.target, deadline);
  if (!stream) {
    // Only this stage needs the prefix added: openTunnel writes its own, and handshake errors
    // concern the target.
    if (approach.proxy) co_return core::Error{"proxy: " + stream.error().text};
    co_return stream.error();
  }
  if (approach.tunnelled()) {
    if (core::Status tunnel = co_await openTunnel(*stream, approach); !tunnel)
      co_return tunnel.error();
  }
  if (approach.target.scheme == "https") co_return co_await startTls(std::move(*stream), approach);
  NewConnection connection;
  connection.http1 = std::make_unique<Http1Connection>(std::move(*stream));
  co_return connection;
}

core::Error connectTimeout(const Approach& approach) {
  std::string text = ioFailureText(
      beast::error::timeout,
      "connecting to " + (approach.proxy ? *approach.proxy : approach.target).authority());
  return core::Error{approach.proxy ? "proxy: " + text : text};
}

// Encodes the text as given, so "a:b" becomes "Basic YTpi"; percent escapes left in it would be
// sent as part of the password.
std::string basicCredentials(std::string_view userInfo) {
  return "Basic " + core::base64Encode(userInfo);
}

}  // namespace net
