#pragma once

#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "core/record_decoder.hpp"
#include "server/route.hpp"

namespace server {

// Every route can end here: its request body was not read or did not decode.
inline constexpr core::metrics::Outcome kParamsError{"params_error", {}, true};

// Writes the "params error:" line with what was wrong, and counts the alert so.
void reportParamsError(const core::Error& error, core::metrics::AlertMetrics& alert);

// The first step of every route: the request body decoded into the route's record; else the
// "params error:" line has been written and counted, and the route ends.
template <class Record>
core::Expected<Record> decodeRequest(const Request& request, core::metrics::AlertMetrics& alert) {
  core::Expected<Record> decoded = request.body ? core::decodeRecord<Record>(*request.body)
                                                : core::Expected<Record>(request.body.error());
  if (!decoded) reportParamsError(decoded.error(), alert);
  return decoded;
}

}  // namespace server
