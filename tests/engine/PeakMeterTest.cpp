// The peak meter's rise and fall.
#include "engine/PeakMeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The second argument is a byte count (4 samples); left reads samples 0 and 2 (32767 and -100),
// right reads 1 and 3.
TEST(PeakMeter, FullScaleThenSilenceFallsByTheDecayToZero) {
  PeakMeter meter;
  meter.decay = 1500;
  std::vector<int16_t> loud = {32767, 0, -100, 0};  // left channel peaks, right stays silent
  std::vector<int16_t> quiet(4, 0);
  EXPECT_FLOAT_EQ(meter.UpdateLeft(loud.data(), 8), 1.0f);
  EXPECT_FLOAT_EQ(meter.UpdateRight(loud.data(), 8), 0.0f);
  for (int block = 1; block <= 22; ++block) {
    SCOPED_TRACE(block);
    // Each silent block lowers the held peak by the decay of 1500; block 22 gives 32767 - 33000,
    // clamped to 0.
    const int expected = std::max(0, 32767 - 1500 * block);
    EXPECT_FLOAT_EQ(meter.UpdateLeft(quiet.data(), 8), static_cast<float>(expected / 32767.0));
  }
  EXPECT_EQ(meter.left, 0);  // 22 silent blocks reach the floor
}

TEST(PeakMeter, MostNegativeSampleCountsAsSilence) {
  PeakMeter meter;
  meter.decay = 1500;
  std::vector<int16_t> half = {16000, 16000};
  // -32768 has no 16-bit positive size and reads as silence, so the left level falls from 16000 to
  // 14500.
  std::vector<int16_t> edge = {-32768, -32768, -32768, -32768};
  meter.UpdateLeft(half.data(), 4);
  EXPECT_FLOAT_EQ(meter.UpdateLeft(edge.data(), 8), static_cast<float>(14500 / 32767.0));
  EXPECT_FLOAT_EQ(meter.UpdateRight(edge.data(), 8), 0.0f);
}

}  // namespace
