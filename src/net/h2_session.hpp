#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "core/expected.hpp"
#include "net/hop.hpp"
#include "net/tls_stream.hpp"

namespace net {

// How long a write to the server may take before the connection is given up, and how long the
// server has to answer the PING that checks a session after one of its calls timed out.
inline constexpr auto kH2WriteTimeLimit = std::chrono::seconds(5);
inline constexpr auto kH2PingTimeLimit = std::chrono::seconds(2);

// One HTTP/2 connection to a chat service, shared by the calls of one I/O thread: each call is
// one stream on it. Lives on the executor of its stream; only that thread uses it.
//
// A call that runs out of time puts the session to the test: it takes no new call until the
// server has answered a PING, and is closed if the answer does not come within
// kH2PingTimeLimit, or at once if the call's own request could not even be sent (a server that
// stopped reading, or gave no flow-control window).
class H2Session {
 public:
  // Takes a TLS stream whose handshake chose "h2", sends the connection preface and starts
  // reading. Fails when the session cannot be set up.
  static core::Expected<std::shared_ptr<H2Session>> start(std::unique_ptr<TlsStream> stream);

  virtual ~H2Session() = default;

  // Whether a new call may open a stream: the connection is up and not closing, no GOAWAY has
  // come, no check is under way, and the peer's limit on concurrent streams leaves room. Until
  // the server's SETTINGS have come, that limit is one stream, the connection's first.
  virtual bool acceptsStreams() const = 0;
  // Whether the server's SETTINGS have come.
  virtual bool hasServerSettings() const = 0;
  // Whether no call can ever come again: the connection is lost or closing, the server sent
  // GOAWAY or allows no stream at all, or the stream identifiers are used up.
  virtual bool finished() const = 0;
  // Since when no call has been in flight; empty while one is.
  virtual std::optional<Clock::time_point> idleSince() const = 0;

  // Takes no new call, and once the calls in flight have ended, sends GOAWAY and closes the
  // socket.
  virtual void close() = 0;
  // `closed` runs once the socket has been closed, whoever closed it (at once if it already is).
  virtual void whenClosed(std::function<void()> closed) = 0;
  // `room` runs each time the session may take more calls while it stays open: a call left it,
  // or the server's SETTINGS came.
  virtual void whenRoomForStreams(std::function<void()> room) = 0;

  virtual boost::asio::any_io_executor executor() = 0;

  // One request and its answer on a new stream. Fails, with a reason that names neither the
  // path nor the query, when the final answer's header has not arrived by `deadline`; once it
  // has, anything that goes wrong only cuts the body short.
  virtual boost::asio::awaitable<core::Expected<HopAnswer>> exchange(
      const HopRequest& request, Clock::time_point deadline) = 0;
};

}  // namespace net
