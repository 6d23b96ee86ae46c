// Reading a pure tone out of recorded 16-bit samples: where it starts, its longest near-silent
// stretch and how far its frequency strays, window by window. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// What the sound shows, read from onset to end.
struct ToneReading {
  int amplitude = 0;
  double onset = -1;                   // seconds until the tone first reaches half its amplitude
  double longestQuiet = 0;             // seconds of the longest near-silent stretch after the onset
  double quietAt = 0;                  // where that stretch begins
  double lowestHz = 0, highestHz = 0;  // over whole windows after the onset
  double strayAt = 0;                  // the window furthest from the tone
};

// The longest near silence is counted in samples below amplitude / kQuietShare: a sine of
// amplitude A stays below A/20 for about 15 microseconds around each zero crossing at 440 Hz.
constexpr int kQuietShare = 20;

// Frequency from the first to the last rising zero crossing, each placed between its samples;
// 0 when there are fewer than two.
double WindowFrequency(const int16_t* samples, int count, int rate);

// Reads samples at rate for a tone of toneHz, in windows of windowSamples.
ToneReading ReadTone(const std::vector<int16_t>& samples, double toneHz, int rate,
                     int windowSamples);

}  // namespace testsupport
