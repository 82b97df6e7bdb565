#include "net/http1_connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <tuple>

#include "core/as_tuple.hpp"
#include "core/write_at_once.hpp"
#include "net/answer_reader.hpp"

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

// As much as the reader's first read would take: a chat service's answer, header and body.
constexpr std::size_t kFirstRead = 512;

auto answerBegins(core::TcpStream& stream) {
  return stream.async_wait(core::TcpStream::socket_type::wait_read, core::kAsTuple);
}

auto answerBegins(TlsStream& stream) {
  return stream.async_wait_for_data(core::kAsTuple);
}

// Reads what has arrived into the buffer, without waiting; nothing once the expiry has passed
// (the reader's own read then reports it). An error is the one the reader's read would report.
template <class Stream>
boost::system::error_code readArrived(Stream& stream, beast::flat_buffer& buffer) {
  if (stream.expired()) return {};
  boost::system::error_code error;
  std::size_t n = stream.read_some(buffer.prepare(kFirstRead), error);
  buffer.commit(n);
  if (error == asio::error::would_block) return {};
  return error;
}

}  // namespace

Http1Connection::Http1Connection(core::TcpStream plain) : plain_(std::move(plain)) {}

Http1Connection::Http1Connection(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}

core::TcpStream& Http1Connection::tcp() {
  return tls_ ? tls_->next_layer() : *plain_;
}

bool Http1Connection::quiet() {
  char byte;
  ssize_t n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  bool kernelQuiet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (!tls_) return kernelQuiet;
  if (n == 0 || (n < 0 && !kernelQuiet)) return false;  // closed or failed
  if (kernelQuiet && tlsHoldsNothing()) return true;
  return tlsHoldsOnlyHousekeeping();
}

// Nothing decrypted and unread, no record begun, nothing waiting for OpenSSL to read.
bool Http1Connection::tlsHoldsNothing() {
  SSL* ssl = tls_->native_handle();
  return SSL_pending(ssl) == 0 && SSL_has_pending(ssl) == 0 &&
         BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0;
}

// Lets OpenSSL take in what has arrived without blocking: records that carry no data are
// consumed; data, a close or a record left half-read means the connection is not quiet.
bool Http1Connection::tlsHoldsOnlyHousekeeping() {
  boost::system::error_code error;
  char byte;
  std::size_t n = tls_->read_some(asio::buffer(&byte, 1), error);
  return n == 0 && error == asio::error::would_block && tlsHoldsNothing();
}

asio::awaitable<core::Expected<HopAnswer>> Http1Connection::exchange(std::string_view request,
                                                                     Clock::time_point deadline,
                                                                     std::size_t keptAnswerBytes) {
  reusable_ = false;
  tcp().expires_at(deadline);
  if (tls_) co_return co_await exchangeOn(*tls_, request, keptAnswerBytes);
  co_return co_await exchangeOn(*plain_, request, keptAnswerBytes);
}

template <class Stream>
asio::awaitable<core::Expected<HopAnswer>> Http1Connection::exchangeOn(
    Stream& stream, std::string_view request, std::size_t keptAnswerBytes) {
  asio::const_buffer rest = asio::buffer(request);
  boost::system::error_code writeError;
  if (!core::writeAtOnce(stream, rest, writeError)) {
    std::tie(writeError, std::ignore) = co_await asio::async_write(stream, rest, core::kAsTuple);
  }
  if (writeError) co_return core::Error{ioFailureText(writeError, "sending the request")};
  // The answer's buffer, parser and read are made once it begins to arrive: a call held by a
  // slow chat service holds none of them.
  auto [waitError] = co_await answerBegins(stream);
  if (waitError) co_return core::Error{ioFailureText(waitError, "waiting for the answer")};
  beast::flat_buffer buffer;
  // What has arrived is read at once: the reader then parses it without a read of its own.
  if (boost::system::error_code readError = readArrived(stream, buffer)) {
    co_return core::Error{ioFailureText(readError, "waiting for the answer")};
  }
  core::Expected<AnswerRead> read = co_await readAnswer(stream, buffer, keptAnswerBytes);
  if (!read) co_return read.error();
  reusable_ = read->reusable;
  co_return std::move(read->answer);
}

}  // namespace net
