/*
 * Logs why a request body was unusable, then counts the alert as kParamsError.
 */
#include "server/decode_request.hpp"

#include "core/log.hpp"

namespace server {

void reportParamsError(const core::Error& error, core::metrics::AlertMetrics& alert) {
  core::logLine({"params error:", error.text});
  alert.outcome(kParamsError);
}

}  // namespace server
