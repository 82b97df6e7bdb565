/*
 * Copies the listening settings out of the properties and starts the admin listener from them.
 * Reading cannot fail: an absent key gives an empty string for the main listener's fields and
 * leaves the admin fields at their declared defaults.
 */
#include "sendMsg/listen_settings.hpp"

#include <algorithm>

namespace sendMsg {
namespace {

std::optional<std::string> valueOf(const Properties& config, std::string_view key) {
  auto found = config.find(key);
  if (found == config.end()) return std::nullopt;
  return found->second;
}

// Ports are written with spaces removed wherever they stand.
std::string withoutSpaces(std::string text) {
  // std::remove only moves the kept characters forward; erase then cuts the tail. "80 80" becomes
  // "8080", while a tab would stay.
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

}  // namespace

ListenSettings listenSettings(const Properties& config) {
  ListenSettings settings;
  settings.msgAddress = valueOf(config, "msgAddress").value_or("");
  settings.msgPort = withoutSpaces(valueOf(config, "msgPort").value_or(""));
  settings.msgToken = valueOf(config, "msgToken").value_or("");
  if (std::optional<std::string> port = valueOf(config, "adminPort")) {
    settings.adminPort = withoutSpaces(*port);
  }
  if (std::optional<std::string> address = valueOf(config, "adminAddress")) {
    settings.adminAddress = *address;
  }
  return settings;
}

core::Expected<std::unique_ptr<server::AdminListener>> startAdminListener(
    const ListenSettings& settings, std::span<const server::Route> routes,
    std::function<bool()> ready) {
  // Null here is a success, so a caller must test the pointer separately from the error.
  if (!settings.adminPort) return std::unique_ptr<server::AdminListener>();
  return server::AdminListener::start(settings.adminAddress, *settings.adminPort, routes,
                                      std::move(ready));
}

}  // namespace sendMsg
