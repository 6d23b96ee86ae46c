#include "engine/InputClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

TEST(InputClock, TheTimeLineFollowsTheSoonestBlocks) {
  // 1764 bytes of the engine's sound are 10 ms.
  constexpr int64_t k10Ms = 1764;
  struct Arrival {
    uint64_t at;
    int64_t stored;  // the ring's count after the block
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    uint64_t askedAt;
    double byteZeroAt;  // the instant the time line puts the ring's first byte at; < 0: not live
  };
  const Case cases[] = {
      {"nothing delivered", {}, 1000, -1},
      {"one block: its last byte was captured as it came", {{1000, k10Ms}}, 1000, 990},
      // The first block waited 30 ms in the input, the next 10 ms, the third 40 ms; the bound rises
      // by 2 ms a second meanwhile.
      {"a block held up by the input counts from the promptest",
       {{1040, k10Ms}, {1060, 4 * k10Ms}, {1100, 5 * k10Ms}},
       1100,
       1020.08},
      {"a burst after a stall hardly moves it",
       {{1000, k10Ms}, {1520, 51 * k10Ms}},
       1520,
       990 + 1.04},
      // Blocks of a second, 0, 37, 14 and 51 ms after their last sample.
      {"a second-long block every second",
       {{1000, 100 * k10Ms}, {2037, 200 * k10Ms}, {3014, 300 * k10Ms}, {4051, 400 * k10Ms}},
       4051,
       6.102},
      // The input's delay grows by 100 ms at 2000: followed at 2 ms a second.
      {"a longer delay is followed slowly",
       {{1000, k10Ms}, {2000, 91 * k10Ms}, {4500, 341 * k10Ms}},
       4500,
       997},
      {"an input silent for over three seconds starts afresh",
       {{1000, k10Ms}, {4100, 3 * k10Ms}},
       4100,
       4070},
      {"and is no longer live meanwhile", {{1000, k10Ms}}, 4001, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputClock clock;
    for (const Arrival& a : c.arrivals) clock.Arrived(a.at, a.stored);
    double position = -1;
    ASSERT_EQ(clock.PositionAt(static_cast<double>(c.askedAt), &position), c.byteZeroAt >= 0);
    if (c.byteZeroAt >= 0) {
      EXPECT_NEAR(position, (static_cast<double>(c.askedAt) - c.byteZeroAt) * 176.4, 0.5);
    }
  }
}

}  // namespace

// A device on its own clock hands over blocks a little late, each by its own amount: the measured
// rate comes to the device's, soon for a steady input, later for one that hands over seconds at
// once, and never strays far on the way.
TEST(InputClock, TheRateComesToTheDevicesOwn) {
  struct Case {
    const char* name;
    double ppm;
    int blockMs;
    int lateMs;        // each block arrives up to this late, as the pattern below says
    int settledMs;     // by then the rate is within withinPpm of the device's
    double withinPpm;  // and before it never further from it than the device from nominal
  };
  const Case cases[] = {
      {"a steady microphone half a per cent slow", -5000, 20, 6, 10000, 50},
      {"a steady microphone 0.1 % fast", 1000, 20, 6, 10000, 30},
      {"on the machine's clock", 0, 20, 6, 10000, 30},
      {"two seconds at once, 0.1 % slow", -1000, 2000, 25, 60000, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputClock clock;
    const double rate = 1 + c.ppm * 1e-6;
    const int64_t blockBytes = static_cast<int64_t>(c.blockMs) * 176400 / 1000;
    double worst = 0;
    for (int k = 1; k * c.blockMs <= 120000; ++k) {
      // Block k is complete once its last sample was captured, on the device's clock.
      const double capturedMs = k * c.blockMs / rate;
      const uint64_t at = static_cast<uint64_t>(capturedMs + (k * 7919 % 101) * c.lateMs / 100.0);
      clock.Arrived(at, k * blockBytes);
      const double offPpm = std::abs(clock.Rate() - rate) * 1e6;
      worst = std::max(worst, offPpm);
      if (at >= static_cast<uint64_t>(c.settledMs)) {
        ASSERT_LE(offPpm, c.withinPpm) << at;
      }
    }
    EXPECT_LE(worst, std::abs(c.ppm) + c.withinPpm);
  }
}
