// The graph event loop.
#include "engine/GraphEventLoop.h"

#include <poll.h>

#include <chrono>
#include <thread>

#include "platform/process/ThreadPriority.h"

using namespace mediagraph;

void RunGraphEventLoop(FilterGraph* graph, int fd, const std::atomic<bool>& running,
                       const std::function<void(intptr_t param)>& onAbort) {
  // The thread only waits for events.
  platform::RaiseCallingThreadToRealTime();

  while (running) {
    bool signalled = false;
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      // A timeout (0) or an error (-1) both leave signalled false, so running is checked again at
      // least every kGraphEventWaitMs.
      signalled = poll(&p, 1, kGraphEventWaitMs) > 0;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kGraphEventWaitMs));
    }
    if (signalled && running && graph) {
      long code = 0;
      intptr_t p1 = 0, p2 = 0;
      // Drains every queued event in one pass, rechecking running before each so a stop cuts the
      // drain short.
      while (running && graph->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        if (code == EC_USERABORT || code == EC_ERRORABORT) onAbort(p1);
        graph->FreeEventParams(code, p1, p2);
      }
    }
    // If poll keeps returning at once because the handle stays readable, this pause keeps the loop
    // from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
