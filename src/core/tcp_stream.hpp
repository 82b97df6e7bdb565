#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "core/first_buffer.hpp"

namespace core {

namespace detail {

// Completes an operation of a stream with an expiry: an operation cancelled because the expiry
// passed reports beast::error::timeout. Everything else about the handler is its own.
template <class Handler>
struct ExpiryHandler {
  Handler handler;
  std::chrono::steady_clock::time_point expiry;

  template <class... Results>
  void operator()(boost::system::error_code error, Results&&... results) {
    if (error == boost::asio::error::operation_aborted &&
        std::chrono::steady_clock::now() >= expiry) {
      error = boost::beast::error::timeout;
    }
    std::move(handler)(error, std::forward<Results>(results)...);
  }
};

}  // namespace detail

// The TCP stream every connection runs on, inbound and outbound, with the part of beast's
// tcp_stream interface that Beast's and Asio's algorithms use. One timer per connection: it costs
// a connection that waits for a caller less than beast's stream with its timer per direction.
//
// Every read, write, wait and connect ends by the expiry, whatever the peer does: each first
// reads the clock and fails with beast::error::timeout once the expiry has passed (an operation
// that finds its bytes already there would otherwise never be timed out), and a timer cancels
// whatever still waits when the expiry comes. The timer is armed once per expiry, not per
// operation: when it fires early because the expiry has since moved later, it is armed again.
class TcpStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using socket_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = socket_type;
  using time_point = std::chrono::steady_clock::time_point;

  explicit TcpStream(const executor_type& executor);
  // Takes over a connected socket, such as an accepted one.
  explicit TcpStream(socket_type socket);
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) = delete;
  ~TcpStream();

  executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return core_->socket; }
  socket_type& socket() noexcept { return core_->socket; }

  void expires_at(time_point expiry) { core_->expiry = expiry; }
  void expires_after(std::chrono::steady_clock::duration wait) {
    expires_at(std::chrono::steady_clock::now() + wait);
  }
  void expires_never() { core_->expiry = time_point::max(); }
  time_point expiry() const { return core_->expiry; }
  bool expired() const;
  void close();

  template <class Endpoint, class Token>
  auto async_connect(const Endpoint& endpoint, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, const Endpoint& endpoint) {
          if (failedExpired(handler)) return;
          core_->socket.async_connect(endpoint, withExpiry(std::move(handler)));
        },
        token, endpoint);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (failedExpired(handler, std::size_t{0})) return;
          core_->socket.async_read_some(buffers, withExpiry(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (failedExpired(handler, std::size_t{0})) return;
          core_->socket.async_write_some(buffers, withExpiry(std::move(handler)));
        },
        token, buffers);
  }

  // Until the socket can be read from or written to without blocking.
  template <class Token>
  auto async_wait(socket_type::wait_type what, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, socket_type::wait_type what) {
          if (failedExpired(handler)) return;
          core_->socket.async_wait(what, withExpiry(std::move(handler)));
        },
        token, what);
  }

  // What can be read or written at once, into or from the first buffer that is not empty,
  // without waiting and without regard to the expiry: would_block when nothing can be; a read
  // at the end of the stream gives asio::error::eof.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    return readNow(firstBuffer<boost::asio::mutable_buffer>(buffers), error);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    return writeNow(firstBuffer<boost::asio::const_buffer>(buffers), error);
  }

 private:
  struct Core {
    explicit Core(const executor_type& executor) : socket(executor), timer(executor) {}
    explicit Core(socket_type accepted)
        : socket(std::move(accepted)), timer(socket.get_executor()) {}
    socket_type socket;
    boost::asio::steady_timer timer;
    time_point expiry = time_point::max();
    // The time the timer is set for while its wait is pending.
    time_point armedFor = time_point::max();
  };

  static void watch(const std::shared_ptr<Core>& core);
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& error);
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& error);

  // Past the expiry, completes the operation with a time-out (later, as if it had started).
  template <class Handler, class... Empty>
  bool failedExpired(Handler& handler, Empty... empty) {
    if (!expired()) return false;
    boost::system::error_code timeout = boost::beast::error::timeout;
    boost::asio::post(get_executor(), boost::asio::append(std::move(handler), timeout, empty...));
    return true;
  }

  template <class Handler>
  detail::ExpiryHandler<Handler> withExpiry(Handler handler) {
    watch(core_);
    return {std::move(handler), core_->expiry};
  }

  std::shared_ptr<Core> core_;
};

}  // namespace core

namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, ::core::detail::ExpiryHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const ::core::detail::ExpiryHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const ::core::detail::ExpiryHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
