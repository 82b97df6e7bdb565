// Chooses the proxy for arbitrary hosts and ports under arbitrary NO_PROXY lists (input: NO_PROXY,
// host and port on three lines; the first byte picks the scheme). Checks that nothing crashes,
// that the choice is the scheme's proxy or none, that loopback hosts and a "*" entry always go
// direct, and that neither the order of the entries nor letter case changes the choice.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy_choice.hpp"

namespace {

void require(bool sound) {
  if (!sound) std::abort();
}

std::string upperCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return out;
}

std::string reversedEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    entries.push_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string out;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry != entries.rbegin()) out += ',';
    out += *entry;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view scheme = data[0] & 1 ? "https" : "http";
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  std::size_t second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view noProxy = input.substr(0, first);
  std::string_view host = input.substr(first + 1, second - first - 1);
  std::string_view port = input.substr(second + 1);

  net::ProxyEnvironment env{"http://proxy.example:3128", "http://proxy.example:3129",
                            std::string(noProxy)};
  std::string chosen = net::chooseProxy(env, scheme, host, port);
  std::string_view own = scheme == "https" ? env.httpsProxy : env.httpProxy;
  require(chosen.empty() || chosen == own);

  for (std::string_view loopback : {"localhost", "127.0.0.1", "127.200.0.9", "[::1]", "::1"}) {
    require(net::chooseProxy(env, scheme, loopback, port).empty());
  }
  net::ProxyEnvironment everything = env;
  everything.noProxy += ",*";
  require(net::chooseProxy(everything, scheme, host, port).empty());

  net::ProxyEnvironment reversed = env;
  reversed.noProxy = reversedEntries(noProxy);
  require(net::chooseProxy(reversed, scheme, host, port) == chosen);
  net::ProxyEnvironment shouting = env;
  shouting.noProxy = upperCase(noProxy);
  require(net::chooseProxy(shouting, scheme, upperCase(host), port) == chosen);
  return 0;
}
