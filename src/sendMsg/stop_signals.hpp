#pragma once

namespace startup {

// Holds SIGTERM and SIGINT back from the calling thread and every thread it starts afterwards,
// so that only waitForStopSignal() takes them. Call before starting any thread.
void holdStopSignals();

// Blocks until SIGTERM or SIGINT arrives and returns its number. Afterwards both have their
// default action again on this thread: a second one ends the process at once.
int waitForStopSignal();

}  // namespace startup
