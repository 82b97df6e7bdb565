#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "chat/chat_handlers.hpp"
#include "chat/pace_metrics.hpp"
#include "core/alert_bounds.hpp"
#include "core/log.hpp"
#include "core/test_time_scale.hpp"
#include "net/resolver_threads.hpp"
#include "sendMsg/alert_settings.hpp"
#include "sendMsg/io_threads.hpp"
#include "sendMsg/listen_settings.hpp"
#include "sendMsg/pacing_settings.hpp"
#include "sendMsg/properties.hpp"
#include "sendMsg/routes.hpp"
#include "sendMsg/stopping.hpp"
#include "server/bearer_token.hpp"
#include "server/connection_limits.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace {

constexpr std::string_view kConfigPath = "./config/application.properties";
constexpr std::string_view kBanner =
    "TARNOVA alert relay service: monitoring alerts to WeChat Work, DingTalk, Feishu and mail. "
    "https://tarnova.example/alert-relay (c) 2026 the TARNOVA developers, all rights reserved.\n";

void writeToStandardError(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  core::Expected<sendMsg::Properties> config = sendMsg::initConfig(std::string(kConfigPath));
  if (!config) {
    writeToStandardError(config.error().text + "\n");
    return 2;
  }
  core::Expected<sendMsg::RouteSettings> routeSettings = sendMsg::routeSettings(*config);
  if (!routeSettings) {
    writeToStandardError(routeSettings.error().text + "\n");
    return 2;
  }
  core::Expected<chat::AlertRendering> rendering = sendMsg::alertRendering(*config);
  if (!rendering) {
    writeToStandardError(rendering.error().text + "\n");
    return 2;
  }
  core::Expected<chat::PaceSettings> paceSettings =
      sendMsg::paceSettings(*config, core::testPacingTimeScale());
  if (!paceSettings) {
    writeToStandardError(paceSettings.error().text + "\n");
    return 2;
  }
  sendMsg::ListenSettings settings = sendMsg::listenSettings(*config);
  std::optional<server::BearerToken> requiredToken;
  if (!settings.msgToken.empty()) requiredToken.emplace(settings.msgToken);

  writeToStandardError(kBanner);

  sendMsg::holdStopSignals();
  // Destroyed in the reverse order: the admin listener (which reads the routes and asks the
  // listener), the listener, the route table, the pacer, the kept tokens, and last the I/O
  // contexts, which everything before is bound to or used from. The rendering settings outlive
  // them all.
  sendMsg::IoThreads threads;
  chat::TokenCache keptTokens = chat::keptWechatTokens();
  chat::PaceMetrics paceMetrics;
  std::optional<chat::Pacer> pacer;
  if (sendMsg::needsPacer(*routeSettings)) {
    pacer.emplace(std::move(*paceSettings), chat::PaceClock(), &paceMetrics,
                  chat::Pacer::kRobotSlotsPerThread * threads.contexts().size());
  }
  server::Router router(
      sendMsg::routeTable(*routeSettings, keptTokens, *rendering, pacer ? &*pacer : nullptr));
  core::Expected<boost::asio::ip::tcp::acceptor> acceptor =
      server::listenOn(*threads.contexts().front(), settings.msgAddress, settings.msgPort);
  if (!acceptor) {
    core::logLine({acceptor.error().text});
    return 1;
  }
  // Tests shorten the inbound time limits and the drain limit.
  double scale = core::testTimeScale();
  std::shared_ptr<server::Listener> listener = server::Listener::start(
      std::move(*acceptor), router, requiredToken ? &*requiredToken : nullptr, threads.contexts(),
      server::ConnectionLimits{}.scaledBy(scale));
  core::Expected<std::unique_ptr<server::AdminListener>> admin = sendMsg::startAdminListener(
      settings, router.routes(), [listener] { return listener->accepting(); });
  if (!admin) {
    core::logLine({admin.error().text});
    return 1;
  }
  threads.run();

  int signal = sendMsg::waitForStopSignal();
  sendMsg::drain(*listener, signal,
                 std::chrono::duration_cast<std::chrono::milliseconds>(core::kDrainLimit * scale));
  // What the drain cut off ends here, on the I/O threads; a name lookup that outlasts them
  // reaches no one. The admin listener answers readiness until it goes with the rest.
  net::stopDeliveringLookups();
  threads.stop();
  return 0;
}
