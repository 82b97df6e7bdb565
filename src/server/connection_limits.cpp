/*
 * Copies the limits with five caller-facing times scaled, cutting off fractions of a millisecond;
 * the size bounds and closeLinger stay as they were.
 */
#include "server/connection_limits.hpp"

namespace server {

ConnectionLimits ConnectionLimits::scaledBy(double factor) const {
  auto scale = [factor](Duration time) {
    return Duration(static_cast<Duration::rep>(static_cast<double>(time.count()) * factor));
  };
  ConnectionLimits scaled = *this;
  for (Duration* time :
       {&scaled.header, &scaled.bodyWait, &scaled.body, &scaled.idle, &scaled.write}) {
    *time = scale(*time);
  }
  return scaled;
}

}  // namespace server
