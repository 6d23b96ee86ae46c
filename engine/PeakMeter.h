// PeakMeter: a falling peak level of 16-bit stereo sound, per channel, for a level bar. Used by
// one thread at a time.
#pragma once

#include <cstdint>

struct PeakMeter {
  int16_t left = 0;
  int16_t right = 0;
  int16_t decay = 0;  // how far the level falls per quieter block

  // The level after this block (lenBytes of interleaved stereo), 0..1.
  float UpdateLeft(const int16_t* samples, int lenBytes);
  float UpdateRight(const int16_t* samples, int lenBytes);
};
