// A stand-in for the resampler's filter in tests that mix hours of sound on a virtual clock:
// a straight line between the two input samples either side of a sample's position. It keeps
// positions and takes its input exactly as SpeexDSP's does (its reach is 1), at a few operations
// a sample instead of a few hundred; its sound is poorer, which those tests do not listen to.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/MediaFormat.h"
#include "engine/SoundResampler.h"

class LinearRateFilter final : public IRateFilter {
 public:
  int Reach() const override { return 1; }
  void Restart(int64_t ratioSteps) override {
    steps_ = ratioSteps;
    at_ = 0;
    for (float& v : before_) v = 0;
  }
  void SetRatio(int64_t ratioSteps) override { steps_ = ratioSteps; }
  void Process(const float* in, uint32_t* consumed, float* out, uint32_t* made) override {
    constexpr int64_t kSteps = SoundResampler::kRatioSteps;
    const int64_t count = *consumed;
    // The next sample lies `share` steps past in[whole]; in[-1] is before_.
    int64_t whole = at_ >= 0 ? at_ / kSteps : -1;
    int64_t share = at_ - whole * kSteps;
    const int64_t stride = steps_ / kSteps, extra = steps_ % kSteps;
    uint32_t n = 0;
    for (; n < *made && whole + 1 < count; ++n) {
      const float part = static_cast<float>(share) * (1.0f / kSteps);
      for (int c = 0; c < kSoundChannels; ++c) {
        const float a = whole < 0 ? before_[c] : in[whole * kSoundChannels + c];
        const float b = in[(whole + 1) * kSoundChannels + c];
        out[n * kSoundChannels + c] = a + (b - a) * part;
      }
      whole += stride;
      share += extra;
      if (share >= kSteps) {
        share -= kSteps;
        ++whole;
      }
    }
    // Done with everything before the next sample's right neighbour; its left one is kept.
    const int64_t done = std::min<int64_t>(whole + 1, count);
    if (done > 0) {
      for (int c = 0; c < kSoundChannels; ++c) before_[c] = in[(done - 1) * kSoundChannels + c];
    }
    at_ = (whole - done) * kSteps + share;
    *consumed = static_cast<uint32_t>(done);
    *made = n;
  }

 private:
  int64_t steps_ = SoundResampler::kRatioSteps;
  int64_t at_ = 0;  // the next sample's position in steps from the next input's first, >= -1 sample
  float before_[kSoundChannels] = {};
};
