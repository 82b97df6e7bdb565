#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/alert_bounds.hpp"
#include "core/log.hpp"
#include "core/test_time_scale.hpp"
#include "sendMsg/io_threads.hpp"
#include "sendMsg/listen_settings.hpp"
#include "sendMsg/pacing_settings.hpp"
#include "sendMsg/properties.hpp"
#include "sendMsg/routes.hpp"
#include "sendMsg/stopping.hpp"
#include "server/bearer_token.hpp"
#include "server/connection_limits.hpp"
#include "server/listener.hpp"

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
  core::Expected<startup::Properties> config = startup::initConfig(std::string(kConfigPath));
  if (!config) {
    writeToStandardError(config.error().text + "\n");
    return 2;
  }
  core::Expected<startup::RouteSettings> routeSettings = startup::routeSettings(*config);
  if (!routeSettings) {
    writeToStandardError(routeSettings.error().text + "\n");
    return 2;
  }
  core::Expected<chat::PaceSettings> paceSettings =
      startup::paceSettings(*config, core::testPacingTimeScale());
  if (!paceSettings) {
    writeToStandardError(paceSettings.error().text + "\n");
    return 2;
  }
  std::unique_ptr<chat::Pacer> pacer;
  if (routeSettings->pacing) pacer = std::make_unique<chat::Pacer>(std::move(*paceSettings));
  server::Router& router = server::defaultRouter();
  startup::registerRoutes(router, *routeSettings, pacer.get());
  startup::ListenSettings settings = startup::listenSettings(*config);
  if (!settings.msgToken.empty()) server::requireBearerToken(settings.msgToken);

  writeToStandardError(kBanner);

  startup::holdStopSignals();
  startup::IoThreads threads;
  core::Expected<boost::asio::ip::tcp::acceptor> acceptor =
      server::listenOn(*threads.contexts().front(), settings.msgAddress, settings.msgPort);
  if (!acceptor) {
    core::logLine({acceptor.error().text});
    return 1;
  }
  // Tests shorten the inbound time limits and the drain limit.
  double scale = core::testTimeScale();
  std::shared_ptr<server::Listener> listener = server::Listener::start(
      std::move(*acceptor), router, threads.contexts(), server::ConnectionLimits{}.scaledBy(scale));
  core::Expected<std::unique_ptr<server::AdminListener>> admin =
      startup::startAdminListener(settings, [listener] { return listener->accepting(); });
  if (!admin) {
    core::logLine({admin.error().text});
    return 1;
  }
  threads.run();

  int signal = startup::waitForStopSignal();
  startup::drain(*listener, signal,
                 std::chrono::duration_cast<std::chrono::milliseconds>(core::kDrainLimit * scale));
  threads.stop();
  admin->reset();  // answers readiness until here
  // Ends without destroying the I/O contexts: a static (the kept WeChat Work tokens) may still
  // hold timers of a call cut off by the drain, and a context must outlive its timers. What the
  // cut-off calls hold goes with the process.
  std::exit(0);
}
