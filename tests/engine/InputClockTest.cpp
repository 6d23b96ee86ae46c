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
    bool endsBeforeLast = false;  // the writer ends before the last arrival (a new one follows)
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
      // Switched off after its first block and on again half a second later: its sound goes on
      // from where the new run's first block puts it, not from where the first run would be.
      {"a writer that ended starts afresh at once",
       {{1000, k10Ms}, {1500, 3 * k10Ms}},
       1500,
       1470,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputClock clock;
    int64_t stored = 0;
    for (size_t k = 0; k < c.arrivals.size(); ++k) {
      const Arrival& a = c.arrivals[k];
      if (c.endsBeforeLast && k + 1 == c.arrivals.size()) {
        clock.EndRun();
        double none = 0;
        EXPECT_FALSE(clock.PositionAt(static_cast<double>(a.at), &none));
      }
      clock.Arrived(a.at, stored, a.stored);
      stored = a.stored;
    }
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
      clock.Arrived(at, (k - 1) * blockBytes, k * blockBytes);
      const double offPpm = std::abs(clock.Rate() - rate) * 1e6;
      worst = std::max(worst, offPpm);
      if (at >= static_cast<uint64_t>(c.settledMs)) {
        ASSERT_LE(offPpm, c.withinPpm) << at;
      }
    }
    EXPECT_LE(worst, std::abs(c.ppm) + c.withinPpm);
  }
}

// A device whose writer stopped (switched off, or silent for longer than any period) comes back
// with its sound of a second later: its rate is measured afresh from the new run, and neither
// reads the gap as a slow clock nor keeps the first run's measurement; the run's first byte is
// where its first block went.
TEST(InputClock, ANewRunMeasuresItsRateAfresh) {
  struct Case {
    const char* name;
    int gapMs;
    bool said;  // the writer's end is said (EndRun)
  };
  const Case cases[] = {
      {"switched off for a second", 1000, true},
      {"silent for four seconds", 4000, false},
  };
  constexpr double kRate = 1 - 5000e-6;  // half a per cent slow
  constexpr int kBlockMs = 20;
  constexpr int64_t kBlockBytes = kBlockMs * 176400 / 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputClock clock;
    int64_t stored = 0;
    // Block k of a run that starts at startMs is complete at startMs + (k + 1) x 20 ms on the
    // device's clock, and arrives up to 6 ms later.
    const auto run = [&](double startMs, int blocks) {
      for (int k = 0; k < blocks; ++k) {
        const double capturedMs = startMs + (k + 1) * kBlockMs / kRate;
        clock.Arrived(static_cast<uint64_t>(capturedMs + (k * 7919 % 101) * 6 / 100.0), stored,
                      stored + kBlockBytes);
        stored += kBlockBytes;
      }
    };
    run(0, 1500);  // 30 s
    EXPECT_NEAR(clock.Rate(), kRate, 50e-6);
    if (c.said) clock.EndRun();
    const int64_t runFrom = stored;
    const double backMs = 30000 / kRate + c.gapMs;
    run(backMs, 1);
    EXPECT_EQ(clock.Rate(), 1);
    EXPECT_EQ(clock.RunFrom(), runFrom);
    double worst = 0;
    for (int second = 0; second < 20; ++second) {
      run(backMs + (1 + second * 50) * kBlockMs / kRate, 50);
      worst = std::max(worst, std::abs(clock.Rate() - kRate));
    }
    EXPECT_NEAR(clock.Rate(), kRate, 50e-6);
    EXPECT_LE(worst, 5000e-6 + 50e-6);
  }
}
