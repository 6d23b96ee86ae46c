// Peak level with a linear fall.
#include "engine/PeakMeter.h"

namespace {

// The level jumps to a block peak at or above it, otherwise it drops by decay but not below 0.
// With level 1000, decay 300 and a block peak of 500, the level becomes 700 and the result is
// 700/32767, about 0.021.
float Update(int16_t& level, int16_t decay, const int16_t* samples, int lenBytes, int channel) {
  int peak = 0;
  // Each interleaved stereo frame takes four bytes. A null or empty block counts as silence and
  // only lets the level fall.
  const int frames = samples && lenBytes > 0 ? lenBytes / 4 : 0;
  for (int i = 0; i < frames; ++i) {
    const int s = samples[i * 2 + channel];
    // -32768 has no positive 16-bit counterpart and never raises the peak.
    if (s == -32768) continue;
    const int a = s < 0 ? -s : s;
    if (a > peak) peak = a;
  }
  if (peak >= level) {
    level = static_cast<int16_t>(peak);
  } else {
    const int lowered = level - decay;
    level = static_cast<int16_t>(lowered < 0 ? 0 : lowered);
  }
  return static_cast<float>(level / 32767.0);
}

}  // namespace

float PeakMeter::UpdateLeft(const int16_t* samples, int lenBytes) {
  return Update(left, decay, samples, lenBytes, 0);
}

float PeakMeter::UpdateRight(const int16_t* samples, int lenBytes) {
  return Update(right, decay, samples, lenBytes, 1);
}
