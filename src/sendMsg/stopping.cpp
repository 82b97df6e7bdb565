/*
 * Carries a process from the stop signal to the end of its last requests. The signals are blocked
 * before any thread starts, one thread then waits for them, and drain closes the listener with the
 * number that wait returned.
 */
#include "sendMsg/stopping.hpp"

#include <signal.h>

#include <string>

#include "core/log.hpp"

namespace sendMsg {
namespace {

// Blocking, waiting and unblocking all use this one set, so a signal added here is handled in all
// three.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// "60s", "1.2s"
std::string seconds(std::chrono::milliseconds time) {
  std::string text = std::to_string(time.count() / 1000);
  if (time.count() % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, which becomes "1050", is stripped to
    // "105" and, without its first digit, gives "1.05s".
    std::string thousandths = std::to_string(1000 + time.count() % 1000);  // "1200" for 0.2 s
    thousandths.erase(thousandths.find_last_not_of('0') + 1);
    text += '.';
    text.append(thousandths, 1);
  }
  text += 's';
  return text;
}

std::string requests(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " request" : " requests");
}

}  // namespace

void holdStopSignals() {
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int waitForStopSignal() {
  sigset_t signals = stopSignals();
  int number = 0;
  // Relies on holdStopSignals() having blocked both; an unblocked signal could end the process
  // instead of being returned here.
  sigwait(&signals, &number);
  // The other threads keep them blocked, so a further one is delivered here, with the default
  // action: the process ends.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return number;
}

void drain(server::Listener& listener, int signal, std::chrono::milliseconds limit) {
  core::logLine({"draining on", std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + ":",
                 "new connections refused, requests in progress have up to", seconds(limit)});
  // Stopping comes first, so that no new connections arrive while the wait runs.
  listener.stop();
  std::size_t cutOff = listener.waitUntilClosed(std::chrono::steady_clock::now() + limit);
  if (cutOff == 0) {
    core::logLine({"drained: all requests answered"});
  } else {
    core::logLine(
        {"drained:", requests(cutOff), "still in progress after", seconds(limit), "cut off"});
  }
}

}  // namespace sendMsg
