// The event loop of a capture graph's event thread, shared by the microphone and the camera: wait
// for the graph's events a bounded time at a time and hand on the aborts, until told to stop.
// Runs on the calling (event) thread; running is cleared from the owner's thread.
#pragma once

#include <atomic>
#include <functional>

#include "platform/mediagraph/FilterGraph.h"

// Each wait for events lasts at most this long, so clearing running ends the loop within it.
constexpr int kGraphEventWaitMs = 100;

// Drains graph's events while running holds: waits on the event handle fd (or only sleeps when
// fd < 0), calls onAbort(param1) for each EC_USERABORT and EC_ERRORABORT, frees every event.
// Asks for real-time priority first; a refusal is of no consequence for a thread that only waits.
void RunGraphEventLoop(mediagraph::FilterGraph* graph, int fd, const std::atomic<bool>& running,
                       const std::function<void(intptr_t param)>& onAbort);
