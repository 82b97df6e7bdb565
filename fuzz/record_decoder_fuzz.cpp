// Decodes arbitrary bytes into a request record. Checks that nothing crashes, that accepted text
// fields are valid UTF-8, and that on valid UTF-8 input the syntax verdict matches a well-kept
// JSON parser's.
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "chat/records.hpp"
#include "core/json_text.hpp"
#include "utf8.hpp"

namespace {

// That parser refuses \u escapes of unpaired surrogates, which are valid JSON and decode to
// U+FFFD here, and it takes a NUL byte for the end of input; such inputs are left out of the
// comparison. It also skips a leading byte-order mark and refuses numbers too large for a
// double, where the relay follows JSON's grammar.
bool hasSurrogateEscape(std::string_view text) {
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] | 0x20) == 'd' &&
        std::strchr("89abcdefABCDEF", text[i + 3]) != nullptr) {
      return true;
    }
  }
  return false;
}

bool mayOverflowDouble(std::string_view text) {
  std::size_t digitRun = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit && (text[i] | 0x20) == 'e' && digitRun > 0) return true;
    digitRun = digit ? digitRun + 1 : 0;
    if (digitRun >= 300) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  core::Expected<chat::ResDataSlice> record = core::decodeRecord<chat::ResDataSlice>(input);
  if (record) {
    for (const std::string* text :
         {&record->Content, &record->CropID, &record->Secret, &record->UserID}) {
      if (!isValidUtf8(*text)) std::abort();
    }
  }
  if (isValidUtf8(input) && !hasSurrogateEscape(input) &&
      input.find('\0') == std::string_view::npos && !input.starts_with("\xEF\xBB\xBF")) {
    bool ours = static_cast<bool>(core::json::checkSyntax(input));
    bool reference = nlohmann::json::accept(input);
    if (ours != reference && !(ours && mayOverflowDouble(input))) std::abort();
  }
  return 0;
}
