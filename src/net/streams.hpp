#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>

namespace net {

// The TCP stream outbound calls run on, with beast's tcp_stream interface.
//
// tcp_stream ends an operation that is still waiting at its expiry, but an operation that finds
// its bytes already there completes before the expiry is looked at: a peer that never stops
// sending (or reading) is never timed out. So each read and write here first reads the clock and
// fails with beast::error::timeout once the expiry has passed. Together, every read, write and
// connect ends by the expiry, whatever the peer does; TLS over this stream inherits it.
class TcpStream {
 public:
  using Inner = boost::beast::tcp_stream;
  using executor_type = Inner::executor_type;
  using lowest_layer_type = Inner::socket_type;
  using time_point = std::chrono::steady_clock::time_point;

  explicit TcpStream(const executor_type& executor) : inner_(executor) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return inner_.socket(); }
  lowest_layer_type& socket() noexcept { return inner_.socket(); }

  void expires_at(time_point expiry) {
    inner_.expires_at(expiry);
    expiry_ = expiry;
  }
  void expires_never() {
    inner_.expires_never();
    expiry_ = time_point::max();
  }
  void close() { inner_.close(); }

  template <class Endpoint, class Token>
  auto async_connect(const Endpoint& endpoint, Token&& token) {
    return inner_.async_connect(endpoint, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (expired()) return failLater(std::move(handler));
          inner_.async_read_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (expired()) return failLater(std::move(handler));
          inner_.async_write_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  // Without expiry: they complete at once on a socket set to non-blocking.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    return inner_.read_some(buffers, error);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    return inner_.write_some(buffers, error);
  }

 private:
  bool expired() const {
    return expiry_ != time_point::max() && std::chrono::steady_clock::now() >= expiry_;
  }

  template <class Handler>
  void failLater(Handler handler) {
    boost::system::error_code timeout = boost::beast::error::timeout;
    boost::asio::post(inner_.get_executor(),
                      boost::asio::append(std::move(handler), timeout, std::size_t{0}));
  }

  Inner inner_;
  time_point expiry_ = time_point::max();
};

using TlsStream = boost::beast::ssl_stream<TcpStream>;

}  // namespace net
