/*
 * Maps a key to whether its service gave a session; a key is present only after `chose` reported
 * HTTP/1.1 over TLS for it, and `recordSession` never adds one.
 */
#include "net/http1_services.hpp"

namespace net {
namespace {

constexpr std::size_t kMaxKnown = 256;

}  // namespace

void Http1Services::chose(const std::string& key, bool http1OverTls) {
  if (!http1OverTls) {
    gaveSession_.erase(key);
    return;
  }
  if (gaveSession_.size() >= kMaxKnown) gaveSession_.clear();
  // A new key starts as true; emplace does not overwrite an entry already there.
  gaveSession_.emplace(key, true);
}

std::optional<bool> Http1Services::gaveSession(const std::string& key) const {
  auto found = gaveSession_.find(key);
  if (found == gaveSession_.end()) return std::nullopt;
  return found->second;
}

bool Http1Services::recordSession(const std::string& key, bool given) {
  auto found = gaveSession_.find(key);
  if (found == gaveSession_.end()) return false;
  found->second = given;
  return true;
}

}  // namespace net
