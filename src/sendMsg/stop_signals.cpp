#include "sendMsg/stop_signals.hpp"

#include <signal.h>

namespace startup {
namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void holdStopSignals() {
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int waitForStopSignal() {
  sigset_t signals = stopSignals();
  int number = 0;
  sigwait(&signals, &number);
  // The other threads keep them blocked, so a further one is delivered here, with the default
  // action: the process ends.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return number;
}

}  // namespace startup
