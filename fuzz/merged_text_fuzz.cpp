// Reads arbitrary bytes as alert texts separated by 0xff bytes, as callers send them. Checks that
// each text made fit for a JSON string is one (unchanged when it already was, and stable), and
// that their merge is one too.
#include <cstdlib>
#include <string>
#include <vector>

#include "chat/merged_text.hpp"
#include "core/json_text.hpp"

namespace {

bool isJsonString(const std::string& content) {
  return static_cast<bool>(core::json::checkSyntax('"' + content + '"'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> contents;
  while (true) {
    std::size_t end = input.find('\xff');
    std::string_view text = input.substr(0, end);
    std::string content = chat::asJsonStringContent(text);
    bool sound = isJsonString(content) && chat::isJsonStringContent(content) &&
                 chat::asJsonStringContent(content) == content &&
                 (!chat::isJsonStringContent(text) || content == text) &&
                 (chat::isJsonStringContent(text) || !isJsonString(std::string(text)));
    if (!sound) std::abort();
    contents.push_back(std::move(content));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  std::vector<std::string_view> views(contents.begin(), contents.end());
  if (!isJsonString(chat::mergedText(views))) std::abort();
  return 0;
}
