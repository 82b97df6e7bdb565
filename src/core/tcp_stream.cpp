#include "core/tcp_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace core {

TcpStream::TcpStream(const executor_type& executor) : core_(std::make_shared<Core>(executor)) {}

TcpStream::TcpStream(socket_type socket) : core_(std::make_shared<Core>(std::move(socket))) {}

TcpStream::~TcpStream() {
  if (core_) close();
}

namespace {

// What a send or recv that may not block gave: the bytes, or the error in Asio's terms.
std::size_t transferred(ssize_t n, boost::system::error_code& error) {
  if (n >= 0) {
    error = {};
    return static_cast<std::size_t>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    error = boost::asio::error::would_block;
  } else {
    error = {errno, boost::system::system_category()};
  }
  return 0;
}

}  // namespace

std::size_t TcpStream::readNow(boost::asio::mutable_buffer buffer,
                               boost::system::error_code& error) {
  if (buffer.size() == 0) {
    error = {};
    return 0;
  }
  std::size_t n = transferred(
      ::recv(core_->socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT), error);
  if (n == 0 && !error) error = boost::asio::error::eof;
  return n;
}

std::size_t TcpStream::writeNow(boost::asio::const_buffer buffer,
                                boost::system::error_code& error) {
  if (buffer.size() == 0) {
    error = {};
    return 0;
  }
  return transferred(::send(core_->socket.native_handle(), buffer.data(), buffer.size(),
                            MSG_DONTWAIT | MSG_NOSIGNAL),
                     error);
}

bool TcpStream::expired() const {
  return core_->expiry != time_point::max() && std::chrono::steady_clock::now() >= core_->expiry;
}

void TcpStream::close() {
  boost::system::error_code ignored;
  core_->socket.close(ignored);
  core_->timer.cancel();  // its pending wait lets go of the core
}

// Sets the timer for the expiry unless it is already set for that time or earlier; when it
// fires, an expiry since moved later sets it again, and a past expiry cancels what waits.
void TcpStream::watch(const std::shared_ptr<Core>& core) {
  if (core->expiry == time_point::max() || core->armedFor <= core->expiry) return;
  core->armedFor = core->expiry;
  core->timer.expires_at(core->expiry);  // a wait still pending for later ends as aborted
  core->timer.async_wait([core](boost::system::error_code error) {
    if (error == boost::asio::error::operation_aborted) return;  // set again, or closed
    core->armedFor = time_point::max();
    if (core->expiry == time_point::max() || !core->socket.is_open()) return;
    if (std::chrono::steady_clock::now() < core->expiry) {
      watch(core);
    } else {
      boost::system::error_code ignored;
      core->socket.cancel(ignored);
    }
  });
}

}  // namespace core
