#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace core {

// A request target's query as key and value pairs, percent-decoded. "+" stays "+" (a phone
// number's, a secret's), not a space.
using QueryValues = std::map<std::string, std::string, std::less<>>;

// "a=1&b=2" as {a: 1, b: 2}; a repeated key keeps its last value, a key without "=" has the
// empty value, empty pieces are skipped. A malformed escape fails, naming the key but not the
// value: values carry credentials.
core::Expected<QueryValues> parseQuery(std::string_view query);

// The value of `key`, empty when it is absent.
std::string_view queryValue(const QueryValues& values, std::string_view key);

}  // namespace core
