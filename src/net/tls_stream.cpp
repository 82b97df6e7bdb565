#include "net/tls_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>

namespace net {
namespace {

// OpenSSL's socket BIO, but with send(2) and recv(2) that never block, whatever the
// descriptor's mode, and never raise SIGPIPE. Reads stop at a budget per attempt, so that one
// OpenSSL call cannot go on taking records (session tickets, say) for as long as a peer sends
// them: the operation then waits for the socket again, which checks the expiry first.
constexpr std::size_t kReadBudget = 64 * 1024;

detail::TlsSocket& socketOf(BIO* bio) {
  return *static_cast<detail::TlsSocket*>(BIO_get_data(bio));
}

int descriptorOf(BIO* bio) {
  return socketOf(bio).descriptor;
}

int socketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n =
      ::send(descriptorOf(bio), data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  detail::TlsSocket& socket = socketOf(bio);
  if (socket.readBudget == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::size_t wanted = std::min(static_cast<std::size_t>(size), socket.readBudget);
  ssize_t n = ::recv(socket.descriptor, data, wanted, MSG_DONTWAIT);
  if (n > 0) socket.readBudget -= static_cast<std::size_t>(n);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long socketControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
    BIO_meth_set_write(made, socketWrite);
    BIO_meth_set_read(made, socketRead);
    BIO_meth_set_ctrl(made, socketControl);
    BIO_meth_set_create(made, socketCreate);
    return made;
  }();
  return method;
}

// What a failed OpenSSL call means, in the terms of Asio's TLS stream.
boost::system::error_code failureOf(int reason, int systemError) {
  namespace ssl = boost::asio::ssl;
  unsigned long queued = ERR_get_error();
  switch (reason) {
    case SSL_ERROR_ZERO_RETURN:
      return boost::asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (queued != 0) break;
      if (systemError != 0) return {systemError, boost::system::system_category()};
      return ssl::error::stream_truncated;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return ssl::error::stream_truncated;
      }
      break;
    default:
      return ssl::error::unexpected_result;
  }
  return {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
}

}  // namespace

TlsStream::TlsStream(core::TcpStream tcp, boost::asio::ssl::context& context)
    : tcp_(std::move(tcp)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) throw std::bad_alloc();
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // A record's header and body, and whatever follows them, in one system call.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::TlsStream(const executor_type& executor, boost::asio::ssl::context& context)
    : TlsStream(core::TcpStream(executor), context) {}

TlsStream::~TlsStream() {
  // Closed without close_notify, as always; marked shut down all the same, or OpenSSL would
  // take the close for a truncation and spoil the session for resumption. Failures that do
  // spoil it (fatal alerts, a truncated read) have already done so.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
}

detail::TlsStep TlsStream::attempt(detail::TlsCall call, void* data, std::size_t size,
                                   std::size_t& transferred, boost::system::error_code& error) {
  transferred = 0;
  error = {};
  // A closed descriptor's number may already belong to another connection.
  if (!tcp_.socket().is_open()) {
    error = boost::asio::error::bad_descriptor;
    return detail::TlsStep::done;
  }
  if (!SSL_get_rbio(ssl_)) {
    BIO* bio = BIO_new(socketMethod());
    if (!bio) {
      error = boost::asio::error::no_memory;
      return detail::TlsStep::done;
    }
    socket_.descriptor = tcp_.socket().native_handle();
    BIO_set_data(bio, &socket_);
    SSL_set_bio(ssl_, bio, bio);
  }
  socket_.readBudget = kReadBudget;
  if (call != detail::TlsCall::handshake && size == 0) return detail::TlsStep::done;
  size = std::min<std::size_t>(size, INT_MAX);

  // The queue is nearly always empty: looking costs a fraction of clearing all its slots.
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
  int result = 0;
  switch (call) {
    case detail::TlsCall::handshake:
      result = SSL_connect(ssl_);
      break;
    case detail::TlsCall::read:
      result = SSL_read_ex(ssl_, data, size, &transferred);
      break;
    case detail::TlsCall::peek:
      result = SSL_peek_ex(ssl_, data, size, &transferred);
      break;
    case detail::TlsCall::write:
      result = SSL_write_ex(ssl_, data, size, &transferred);
      break;
  }
  int systemError = errno;
  if (result == 1) return detail::TlsStep::done;
  transferred = 0;
  int reason = SSL_get_error(ssl_, result);
  if (reason == SSL_ERROR_WANT_READ) return detail::TlsStep::waitRead;
  if (reason == SSL_ERROR_WANT_WRITE) return detail::TlsStep::waitWrite;
  error = failureOf(reason, systemError);
  return detail::TlsStep::done;
}

}  // namespace net
