#include "server/decode_request.hpp"

#include "core/log.hpp"

namespace server {

Answer reportParamsError(const core::Error& error, core::metrics::AlertMetrics& alert) {
  core::logLine({"params error:", error.text});
  alert.outcome(kParamsError);
  return badRequest(error.text);
}

}  // namespace server
