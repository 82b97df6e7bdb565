#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace alerts {

// A zone of the system's time zone database (/usr/share/zoneinfo), in which alert times are
// shown. Immutable once loaded, so threads share it freely.
class TimeZone {
 public:
  explicit TimeZone(cctz::time_zone zone) : zone_(zone) {}

  // "2024-05-01 18:00:00 +08:00"
  std::string format(std::chrono::system_clock::time_point time) const;

 private:
  cctz::time_zone zone_;
};

// The zone of an IANA name such as "Asia/Shanghai"; an empty name is the host's local time
// (TZ, else /etc/localtime). The error names a zone the database does not have.
core::Expected<TimeZone> loadTimeZone(std::string_view name);

// An RFC 3339 time as the senders write it ("2024-05-01T10:00:00.123456789Z",
// "...+02:00"), to the second. Nothing for text that is not one, and for a time outside the
// years 1900 to 2200, such as Go's zero time ("0001-01-01T00:00:00Z", the endsAt of a firing
// alert).
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

// A payload's time as shown: formatted in the zone; empty for Go's zero time (unset); the text
// as sent otherwise.
std::string shownTime(std::string_view rfc3339, const TimeZone& zone);

}  // namespace alerts
