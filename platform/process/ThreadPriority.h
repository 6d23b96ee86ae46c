// Real-time priority for the threads that carry sound as it is captured. Called on the thread
// itself, by any thread that mostly waits (for a device, a sound server, a graph's events).
#pragma once

#include <pthread.h>
#include <sched.h>

namespace platform {

// Asks for the lowest real-time priority for the calling thread. On a busy machine a thread of
// normal priority waits for a core now and then, tens of milliseconds and more, and the sound it
// holds comes that late. Real-time priority is welcome where the user may have it and of no
// consequence where not, so a refusal is not reported.
inline void RaiseCallingThreadToRealTime() {
  sched_param param{};
  param.sched_priority = 1;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace platform
