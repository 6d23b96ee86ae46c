// SIGINT, SIGTERM and SIGHUP (the terminal that ran the program closed) as a request to shut down
// in order. The handler itself only writes the signal's number into a pipe (write is
// async-signal-safe, so it may interrupt any thread); a thread of its own reads the pipe and hands
// each signal to the owner's callback, where any work may be done. The handlers stay installed for
// the life of the process. A SIGHUP that the process was started ignoring (nohup) stays ignored.
#pragma once

#include <functional>

namespace platform {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (first call) and makes onSignal the callback
// for every signal that arrives from now on; it runs on the watching thread, one signal at a time.
// Returns false, with the default handling left in place, when the pipe, the thread or the
// handlers cannot be set up.
bool WatchShutdownSignals(std::function<void(int signo)> onSignal);

}  // namespace platform
