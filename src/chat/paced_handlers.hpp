#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "chat/pacer.hpp"
#include "chat/token_cache.hpp"
#include "core/metrics.hpp"
#include "server/route.hpp"

// The four chat routes with pacing on: each alert goes through the pacer, its outcome is counted
// as the route counts an unpaced alert's, and the caller is answered as the unpaced route answers
// (the empty 200, or with `answering` statuses the message's verdict), once the message carrying
// its alert has been answered. An alert the pacer does not send is logged by it
// ("message send error:") and counted as a failed send.
namespace chat {

// Sends an alert made for the pacer, counts its outcome and answers as said above; an alert the
// pacer did not send, or that could not be made, is answered with 503 when `answering` asks for
// statuses.
boost::asio::awaitable<server::Answer> sendPaced(
    Pacer& pacer, server::Answering answering, alerts::Service service,
    core::Expected<std::shared_ptr<const PacedAlert>> paced, core::metrics::AlertMetrics& alert);

// "/wx"; `keptTokens` when WeChat Work tokens are kept, else null.
boost::asio::awaitable<server::Answer> pacedHandler(Pacer& pacer, server::Answering answering,
                                                    TokenCache* keptTokens,
                                                    server::Request received,
                                                    core::metrics::AlertMetrics& alert);
boost::asio::awaitable<server::Answer> pacedHandlerWxjqr(Pacer& pacer, server::Answering answering,
                                                         server::Request received,
                                                         core::metrics::AlertMetrics& alert);
boost::asio::awaitable<server::Answer> pacedHandlerDingding(Pacer& pacer,
                                                            server::Answering answering,
                                                            server::Request received,
                                                            core::metrics::AlertMetrics& alert);
boost::asio::awaitable<server::Answer> pacedHandlerFeishu(Pacer& pacer, server::Answering answering,
                                                          server::Request received,
                                                          core::metrics::AlertMetrics& alert);

}  // namespace chat
