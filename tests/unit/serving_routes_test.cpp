// A route is a handler and an entry of the route table: a toy table served by a real listener
// shows what a handler is given of the request, the answers it can have sent, and that its
// alerts are counted at its place in the table.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "server/decode_request.hpp"
#include "server/listener.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the toy route's caller asks it to answer.
struct ToySlice {
  std::int64_t Status = 200;
  std::string Error;
  std::int64_t Retry = 0;

  static constexpr std::array<core::Field<ToySlice>, 3> fields{{
      {"status", &ToySlice::Status},
      {"error", &ToySlice::Error},
      {"retry", &ToySlice::Retry},
  }};
};

constexpr core::metrics::Outcome kToyDone{"done", {}, false};
constexpr std::array<const core::metrics::Outcome*, 2> kToyOutcomes = {&kToyDone, &kParamsError};

struct Seen {
  std::mutex mutex;
  std::string query;
};

Handler toyHandler(Seen& seen) {
  return [&seen](Request request, core::metrics::AlertMetrics& alert) -> asio::awaitable<Answer> {
    {
      std::lock_guard lock(seen.mutex);
      seen.query = request.query;
    }
    core::Expected<ToySlice> asked = decodeRequest<ToySlice>(request, alert);
    if (!asked) co_return Answer{boost::beast::http::status::bad_request, asked.error().text};
    alert.outcome(kToyDone);
    co_return Answer{static_cast<boost::beast::http::status>(asked->Status), asked->Error,
                     std::chrono::seconds(asked->Retry)};
  };
}

class ServingRoutes : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<Route> table;
    table.push_back({"/other", toyHandler(seen_), "/other", kToyOutcomes});
    table.push_back({"/toy", toyHandler(seen_), "toy", kToyOutcomes});
    router_ = std::make_unique<Router>(std::move(table));
    ConnectionLimits limits;
    limits.maxBody = 64;
    core::Expected<tcp::acceptor> acceptor = listenOn(io_, "127.0.0.1", "0");
    ASSERT_TRUE(acceptor) << acceptor.error().text;
    port_ = acceptor->local_endpoint().port();
    listener_ = Listener::start(std::move(*acceptor), *router_, nullptr, {&io_}, limits);
    worker_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }

  void TearDown() override {
    listener_->stop();
    EXPECT_EQ(listener_->waitUntilClosed(std::chrono::steady_clock::now() + 5s), 0u);
    io_.stop();
    worker_.join();
  }

  // The whole answer to one request on a connection of its own, without its Date.
  std::string exchange(const std::string& request) {
    asio::io_context clientIo;
    tcp::socket client(clientIo);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(client, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    asio::read(client, asio::dynamic_buffer(answer), error);  // to the relay's close
    return std::regex_replace(answer, std::regex("Date: [^\r]*\r\n"), "");
  }

  asio::io_context io_{1};
  Seen seen_;
  std::unique_ptr<Router> router_;
  std::shared_ptr<Listener> listener_;
  std::thread worker_;
  unsigned short port_ = 0;
};

std::string post(std::string_view method, std::string_view target, std::string_view body) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: relay\r\nContent-Type: text/plain; charset=x\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(ServingRoutes, TheHandlerSaysWhatTheCallerIsAnswered) {
  const struct {
    std::string method;
    std::string body;
    std::string answer;
  } cases[] = {
      {"POST", R"({"status":200,"error":"ignored"})",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"POST", R"({"status":503,"error":"busy \"now\"\n","retry":30})",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 30\r\n"
       "Connection: close\r\nContent-Length: 30\r\n\r\n{\"error\":\"busy \\\"now\\\"\\u000A\"}"},
      {"POST", R"({"status":422,"error":"refused"})",
       "HTTP/1.1 422 Unprocessable Entity\r\nContent-Type: application/json\r\n"
       "Connection: close\r\nContent-Length: 19\r\n\r\n{\"error\":\"refused\"}"},
      {"HEAD", R"({"status":422,"error":"refused"})",
       "HTTP/1.1 422 Unprocessable Entity\r\nContent-Type: application/json\r\n"
       "Connection: close\r\nContent-Length: 19\r\n\r\n"},
      // Decoding failed: the helper the routes share wrote the line; the route chose the answer.
      {"POST", R"({"status":"x"})",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nConnection: close\r\n"
       "Content-Length: 75\r\n\r\n{\"error\":\"cannot decode string into integer field "
       "\\\"status\\\" "
       "at offset 10\"}"},
      // Over the body bound: never read, and the route is told so.
      {"POST", std::string(65, ' '),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nConnection: close\r\n"
       "Content-Length: 55\r\n\r\n{\"error\":\"request body larger than 64 bytes; not read\"}"},
  };
  core::metrics::RouteTotals before = core::metrics::totals().routes[1];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(exchange(post(c.method, "/toy?access_token=a%20b&x", c.body)), c.answer);
  }
  {
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.query, "access_token=a%20b&x");
  }
  // Counted at the route's place in the table: the first four done, two params errors.
  core::metrics::RouteTotals after = core::metrics::totals().routes[1];
  EXPECT_EQ(after.received - before.received, 6);
  EXPECT_EQ(after.outcomes[0] - before.outcomes[0], 4);
  EXPECT_EQ(after.outcomes[1] - before.outcomes[1], 2);
  EXPECT_EQ(after.inFlight, before.inFlight);
}

}  // namespace
}  // namespace server
