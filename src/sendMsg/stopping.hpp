#pragma once

#include <chrono>

#include "server/listener.hpp"

namespace sendMsg {

// Holds SIGTERM and SIGINT back from the calling thread and every thread it starts afterwards,
// so that only waitForStopSignal() takes them. Call before starting any thread.
void holdStopSignals();

// Blocks until SIGTERM or SIGINT arrives and returns its number. Afterwards both have their
// default action again on this thread: a second one ends the process at once.
int waitForStopSignal();

// Stops the listener and waits up to limit for the requests in progress; logs when it begins and
// when it ends, with how many requests were cut off at the limit.
void drain(server::Listener& listener, int signal, std::chrono::milliseconds limit);

}  // namespace sendMsg
