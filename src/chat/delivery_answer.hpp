#pragma once

#include <optional>

#include "alerts/service.hpp"
#include "net/http_client.hpp"
#include "server/http_answers.hpp"
#include "server/route.hpp"

namespace chat {

// What the sender of an alert is answered for a chat message's call: the empty 200 when the
// service took it; 503 with Retry-After when the call failed or the service asked for a later
// try (its 5xx, its rate limit); 422 when it refused the message for good. `answer` is nothing
// when the call (or the token call before it) failed. The error text names the code, no secret.
server::Answer deliveryAnswer(alerts::Service service,
                              const std::optional<net::HttpAnswer>& answer);

// The same when `answering` asks for statuses; else the empty 200, with no look at the answer.
server::Answer deliveryAnswer(server::Answering answering, alerts::Service service,
                              const std::optional<net::HttpAnswer>& answer);

}  // namespace chat
