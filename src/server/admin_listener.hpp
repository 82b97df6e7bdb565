#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/expected.hpp"
#include "server/route.hpp"

namespace server {

// The operators' listener: "/metrics" in the Prometheus text format, "/-/healthy" (200 while the
// process serves) and "/-/ready" (200 while `ready` says the main listener accepts, else 503). It
// runs on a thread of its own, so that a scrape neither waits behind alerts nor slows them down.
class AdminListener {
 public:
  // Listens on hostText:portText by the main listener's rules and starts serving. "/metrics"
  // counts the alerts of `routes`, which outlive the listener; `ready` is called on the
  // listener's thread.
  static core::Expected<std::unique_ptr<AdminListener>> start(std::string_view hostText,
                                                              std::string_view portText,
                                                              std::span<const Route> routes,
                                                              std::function<bool()> ready);
  // Stops serving and joins the thread.
  ~AdminListener();

 private:
  AdminListener(std::span<const Route> routes, std::function<bool()> ready)
      : routes_(routes), ready_(std::move(ready)) {}

  std::span<const Route> routes_;
  std::function<bool()> ready_;
  boost::asio::io_context io_{1};
  std::thread thread_;
};

// The whole answer, as the bytes that go on the wire, to one request on the admin listener.
std::string adminAnswer(boost::beast::http::verb method, std::string_view target, bool keepAlive,
                        bool ready, std::span<const Route> routes);

}  // namespace server
