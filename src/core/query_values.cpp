/*
 * Splits a query into pairs and looks values up in the result. Splitting comes before decoding, so
 * an escaped separator stays part of its key or value: "a=b%26c" gives a the value "b&c".
 */
#include "core/query_values.hpp"

#include <optional>

#include "core/percent_encoding.hpp"

namespace core {
namespace {

// A key is named in an error only when it looks like one: a query mangled into the key could
// hold a credential.
std::string keyToName(std::string_view key) {
  bool plain = !key.empty() && key.size() <= 32;
  for (char c : key) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_');
  }
  return plain ? std::string(key) + ": " : std::string();
}

}  // namespace

core::Expected<QueryValues> parseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives a the value "b=c". Without one, the key is the
    // whole piece.
    std::size_t equals = piece.find('=');
    std::optional<std::string> key = percentDecode(piece.substr(0, equals));
    if (!key) return Error{"the query has a malformed escape"};
    std::optional<std::string> value = percentDecode(
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
    if (!value) return Error{keyToName(*key) + "a query value has a malformed escape"};
    values.insert_or_assign(std::move(*key), std::move(*value));
  }
  return values;
}

// The view points into the map and must not outlive the entry or a change to it. An absent key and
// an empty value look the same to the caller.
std::string_view queryValue(const QueryValues& values, std::string_view key) {
  auto found = values.find(key);
  return found == values.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace core
