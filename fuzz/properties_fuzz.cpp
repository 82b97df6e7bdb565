// Reads arbitrary bytes as a properties file. Checks that nothing crashes and that every stored
// pair is non-empty, trimmed, and free of line feeds, with no "=" in its key.
#include <cstdlib>

#include "sendMsg/properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : sendMsg::parseProperties(input)) {
    bool sound = !key.empty() && !value.empty() && sendMsg::trimWhiteSpace(key) == key &&
                 sendMsg::trimWhiteSpace(value) == value && key.find('=') == std::string::npos &&
                 key.find('\n') == std::string::npos && value.find('\n') == std::string::npos &&
                 key.size() <= 4096 && value.size() <= 4096;
    if (!sound) std::abort();
  }
  return 0;
}
