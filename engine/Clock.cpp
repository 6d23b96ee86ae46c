// The monotonic system clock behind IClock; stateless, so every thread may share it.
#include "engine/Clock.h"

#include <chrono>
#include <thread>

namespace {

class SteadyClock final : public IClock {
 public:
  uint64_t NowMs() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void SleepUntilMs(uint64_t deadlineMs) override {
    // An absolute deadline: the time spent working before the sleep is not added to it.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(static_cast<int64_t>(deadlineMs))));
  }
};

}  // namespace

IClock& SystemClock() {
  static SteadyClock* clock = new SteadyClock();  // outlives every engine thread
  return *clock;
}
