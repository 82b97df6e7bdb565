/*
 * Gives two scale factors taken from environment variables. Each is parsed on the first call of
 * its function and kept in a local static, so a later change of the variable does nothing in a
 * running process.
 */
#include "core/test_time_scale.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace core {
namespace {

double readScale(const char* name) {
  const char* text = std::getenv(name);
  double scale = 1;
  if (text == nullptr) return scale;
  std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), scale);
  // The whole text must be a number above zero: "0.5" is taken, while "0.5x", "-2" and an empty
  // text give 1.
  return error == std::errc() && end == view.data() + view.size() && scale > 0 ? scale : 1;
}

}  // namespace

double testTimeScale() {
  static const double scale = readScale("SENDMSG_TEST_INBOUND_TIME_SCALE");
  return scale;
}

double testPacingTimeScale() {
  static const double scale = readScale("SENDMSG_TEST_PACING_TIME_SCALE");
  return scale;
}

}  // namespace core
