#include "alerts/time_zone.hpp"

#include "core/control_escape.hpp"

namespace alerts {
namespace {

// Longer than any RFC 3339 time with nanoseconds and an offset.
constexpr std::size_t kMaxTimeText = 40;

constexpr int kFirstYear = 1900;
constexpr int kLastYear = 2200;

}  // namespace

std::string TimeZone::format(std::chrono::system_clock::time_point time) const {
  return cctz::format("%Y-%m-%d %H:%M:%S %Ez", time, zone_);
}

core::Expected<TimeZone> loadTimeZone(std::string_view name) {
  if (name.empty()) return TimeZone(cctz::local_time_zone());
  cctz::time_zone zone;
  if (!cctz::load_time_zone(std::string(name), &zone)) {
    return core::Error{"unknown time zone \"" + core::escapeControls(name) +
                       "\": the system's time zone database has no such zone"};
  }
  return TimeZone(zone);
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
  if (text.size() > kMaxTimeText) return std::nullopt;
  std::string upper(text);  // RFC 3339 also allows "t" and "z"
  for (char& c : upper) {
    if (c == 't' || c == 'z') c = static_cast<char>(c - 32);
  }
  cctz::time_point<cctz::seconds> time;  // the fraction is dropped: times are shown to the second
  if (!cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", upper, cctz::utc_time_zone(), &time)) {
    return std::nullopt;
  }
  // Within what the clock's nanoseconds hold (1678 to 2262), and not Go's zero time.
  auto year = cctz::convert(time, cctz::utc_time_zone()).year();
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(time);
}

std::string shownTime(std::string_view rfc3339, const TimeZone& zone) {
  if (auto time = parseRfc3339(rfc3339)) return zone.format(*time);
  if (rfc3339.starts_with("0001-01-01T")) return {};
  return std::string(rfc3339);
}

}  // namespace alerts
