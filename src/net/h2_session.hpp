#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/expected.hpp"
#include "net/hop.hpp"
#include "net/streams.hpp"

namespace net {

// One HTTP/2 connection to a chat service, shared by the calls of one I/O thread: each call is
// one stream on it. Lives on the executor of its stream; only that thread uses it.
class H2Session {
 public:
  // Takes a TLS stream whose handshake chose "h2", sends the connection preface and starts
  // reading. Fails when the session cannot be set up.
  static core::Expected<std::shared_ptr<H2Session>> start(std::unique_ptr<TlsStream> stream);

  virtual ~H2Session() = default;

  // Whether a new call may open a stream: the connection is up, no GOAWAY has come, and the
  // peer's limit on concurrent streams leaves room.
  virtual bool acceptsStreams() const = 0;

  // One request and its answer on a new stream. Fails, with a reason that names neither the
  // path nor the query, when the final answer's header has not arrived by `deadline`; once it
  // has, anything that goes wrong only cuts the body short.
  virtual boost::asio::awaitable<core::Expected<HopAnswer>> exchange(
      const HopRequest& request, Clock::time_point deadline) = 0;
};

}  // namespace net
