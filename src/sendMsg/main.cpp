#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "sendMsg/properties.hpp"
#include "sendMsg/routes.hpp"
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

std::string withoutSpaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

}  // namespace

int main() {
  core::Expected<startup::Properties> config = startup::initConfig(std::string(kConfigPath));
  if (!config) {
    writeToStandardError(config.error().text + "\n");
    return 2;
  }
  core::Expected<startup::RouteSettings> settings = startup::routeSettings(*config);
  if (!settings) {
    writeToStandardError(settings.error().text + "\n");
    return 2;
  }
  server::Router& router = server::defaultRouter();
  startup::registerRoutes(router, *settings);
  auto port = config->find("msgPort");
  std::string msgPort = withoutSpaces(port == config->end() ? "" : port->second);

  writeToStandardError(kBanner);

  // One io_context per core, each run by one thread.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> workers;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    workers.push_back(contexts.back().get());
  }
  boost::asio::io_context& first = *workers.front();
  core::Expected<boost::asio::ip::tcp::acceptor> acceptor = server::listenOn(first, msgPort);
  if (!acceptor) {
    core::logLine({acceptor.error().text});
    return 1;
  }
  boost::asio::co_spawn(first, server::serve(std::move(*acceptor), router, workers),
                        boost::asio::detached);

  std::vector<std::thread> others;
  for (unsigned i = 1; i < threads; ++i)
    others.emplace_back([io = workers[i]] {
      // Kept running while it has no connection yet.
      auto work = boost::asio::make_work_guard(*io);
      io->run();
    });
  first.run();
  for (std::thread& thread : others) thread.join();
  return 1;  // serving never ends on its own
}
