#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/expected.hpp"

namespace server {

// The operators' listener: "/metrics" in the Prometheus text format, "/-/healthy" (200 while the
// process serves) and "/-/ready" (200 while `ready` says the main listener accepts, else 503). It
// runs on a thread of its own, so that a scrape neither waits behind alerts nor slows them down.
class AdminListener {
 public:
  // Listens on hostText:portText by the main listener's rules and starts serving. `ready` is
  // called on the listener's thread.
  static core::Expected<std::unique_ptr<AdminListener>> start(std::string_view hostText,
                                                              std::string_view portText,
                                                              std::function<bool()> ready);
  // Stops serving and joins the thread.
  ~AdminListener();

 private:
  explicit AdminListener(std::function<bool()> ready) : ready_(std::move(ready)) {}

  std::function<bool()> ready_;
  boost::asio::io_context io_{1};
  std::thread thread_;
};

// The whole answer, as the bytes that go on the wire, to one request on the admin listener.
std::string adminAnswer(boost::beast::http::verb method, std::string_view target, bool keepAlive,
                        bool ready);

}  // namespace server
