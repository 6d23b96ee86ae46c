// The time the engine's loops run on: a millisecond tick and sleeping until an absolute deadline.
// The manager's threads call it; the real clock is the monotonic one, tests hand in a virtual one
// so that pacing and mixing run without real sleeps.
#pragma once

#include <cstdint>

class IClock {
 public:
  // Milliseconds since an arbitrary start; never falls.
  virtual uint64_t NowMs() = 0;
  // Returns once NowMs() has reached deadlineMs (at once when it already has). A virtual clock may
  // also return earlier; callers re-read NowMs() and decide again.
  virtual void SleepUntilMs(uint64_t deadlineMs) = 0;

 protected:
  virtual ~IClock() = default;
};

// The process's monotonic clock (CLOCK_MONOTONIC), shared by every manager; never destroyed.
IClock& SystemClock();
