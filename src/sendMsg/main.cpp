#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "relay/http_server.hpp"
#include "relay/log.hpp"
#include "sendMsg/properties.hpp"
#include "sendMsg/routes.hpp"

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
  relay::Router& router = relay::defaultRouter();
  startup::registerRoutes(router);

  relay::Expected<startup::Properties> config = startup::initConfig(std::string(kConfigPath));
  if (!config) {
    writeToStandardError(config.error().text + "\n");
    return 2;
  }
  auto port = config->find("msgPort");
  std::string msgPort = withoutSpaces(port == config->end() ? "" : port->second);

  writeToStandardError(kBanner);

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));
  relay::Expected<boost::asio::ip::tcp::acceptor> acceptor = relay::listenOn(io, msgPort);
  if (!acceptor) {
    relay::logLine({acceptor.error().text});
    return 1;
  }
  boost::asio::co_spawn(io, relay::serve(std::move(*acceptor), router), boost::asio::detached);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& worker : workers) worker.join();
  return 1;  // serving never ends on its own
}
