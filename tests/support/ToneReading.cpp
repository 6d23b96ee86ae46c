// Reading a tone from samples: onset, gaps and frequency.
#include "tests/support/ToneReading.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace testsupport {

double WindowFrequency(const int16_t* s, int count, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (int i = 0; i + 1 < count; ++i) {
    if (s[i] < 0 && s[i + 1] >= 0) {
      last = i + static_cast<double>(-s[i]) / (s[i + 1] - s[i]);
      if (first < 0) first = last;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

ToneReading ReadTone(const std::vector<int16_t>& s, double toneHz, int rate, int windowSamples) {
  ToneReading r;
  for (int16_t x : s) r.amplitude = std::max(r.amplitude, std::abs(int{x}));
  // For all-zero input the defaults are returned, so onset stays -1.
  if (r.amplitude == 0) return r;
  const auto onset = std::find_if(s.begin(), s.end(),
                                  [&](int16_t x) { return std::abs(int{x}) * 2 >= r.amplitude; });
  r.onset = static_cast<double>(onset - s.begin()) / rate;
  const int quiet = r.amplitude / kQuietShare;
  size_t runStart = 0, longest = 0;
  for (size_t i = onset - s.begin(); i < s.size(); ++i) {
    if (std::abs(int{s[i]}) >= quiet) {
      // runStart moves past every loud sample, so i + 1 - runStart is the length of the quiet run
      // that ends at i.
      runStart = i + 1;
    } else if (i + 1 - runStart > longest) {
      longest = i + 1 - runStart;
      r.quietAt = static_cast<double>(runStart) / rate;
    }
  }
  r.longestQuiet = static_cast<double>(longest) / rate;
  r.lowestHz = 1e9;
  const size_t window = static_cast<size_t>(windowSamples);
  // Starts at the window after the one that holds the onset, so only whole windows of tone count.
  for (size_t w = (onset - s.begin()) / window + 1; (w + 1) * window <= s.size(); ++w) {
    const double hz = WindowFrequency(s.data() + w * window, windowSamples, rate);
    // The first window always qualifies, because lowestHz starts at 1e9 and highestHz at 0; after
    // that, only a window further from toneHz than all earlier ones does.
    if (std::abs(hz - toneHz) > std::max(toneHz - r.lowestHz, r.highestHz - toneHz)) {
      r.strayAt = static_cast<double>(w * window) / rate;
    }
    r.lowestHz = std::min(r.lowestHz, hz);
    r.highestHz = std::max(r.highestHz, hz);
  }
  return r;
}

}  // namespace testsupport
