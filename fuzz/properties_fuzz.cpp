// Reads arbitrary bytes as a properties file. Checks that nothing crashes, that every stored
// pair is non-empty, trimmed, and free of line feeds, with no "=" in its key, and that a reading
// refused names a key whose values are read whole.
#include <algorithm>
#include <cstdlib>

#include "sendMsg/properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  core::Expected<sendMsg::Properties> read = sendMsg::parseProperties(input);
  if (!read) {
    std::string_view text = read.error().text;
    std::string_view key = text.substr(0, text.find(':'));
    if (std::find(sendMsg::kWholeLineKeys.begin(), sendMsg::kWholeLineKeys.end(), key) ==
        sendMsg::kWholeLineKeys.end()) {
      std::abort();
    }
    return 0;
  }
  for (const auto& [key, value] : *read) {
    bool sound = !key.empty() && !value.empty() && sendMsg::trimWhiteSpace(key) == key &&
                 sendMsg::trimWhiteSpace(value) == value && key.find('=') == std::string::npos &&
                 key.find('\n') == std::string::npos && value.find('\n') == std::string::npos &&
                 key.size() <= 4096 && value.size() <= 4096;
    if (!sound) std::abort();
  }
  return 0;
}
