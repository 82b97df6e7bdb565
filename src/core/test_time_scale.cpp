#include "core/test_time_scale.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace core {
namespace {

double readScale() {
  const char* text = std::getenv("SENDMSG_TEST_INBOUND_TIME_SCALE");
  double scale = 1;
  if (text == nullptr) return scale;
  std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), scale);
  return error == std::errc() && end == view.data() + view.size() && scale > 0 ? scale : 1;
}

}  // namespace

double testTimeScale() {
  static const double scale = readScale();
  return scale;
}

}  // namespace core
