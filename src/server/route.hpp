#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "server/http_answers.hpp"

namespace server {

// What a route's handler is given of one request. What its views show outlives the handler.
struct Request {
  // The body as read, also when the caller stopped sending early; an Error, with the text to
  // log, when it was too large to read.
  core::Expected<std::string_view> body;
  std::string_view query;  // the target's query, without "?", as sent (not decoded)
};

// What a route answers its caller: what became of the alert (a caller that can retry acts on
// it), or the empty 200 whatever it was, which callers of the first routes have always been given
// and rely on.
enum class Answering { emptyOk, statuses };

// Delivers one alert and says what to answer. The handler reports the alert's outcome on
// `alert`, which the server has made for its route and keeps until the handler has finished.
using Handler = std::function<boost::asio::awaitable<Answer>(Request request,
                                                             core::metrics::AlertMetrics& alert)>;

// One entry of the route table, which start-up builds and the server only reads.
struct Route {
  std::string path;  // matched exactly, after percent-decoding
  Handler handler;
  std::string metricsLabel;  // the "route" label of the route's samples
  // Every outcome the handler reports, in the order the route's samples show them.
  std::span<const core::metrics::Outcome* const> outcomes;
  // Its alerts may wait for a chat robot's budget: the metrics show its pacing samples.
  bool paced = false;
};

}  // namespace server
