#include "engine/SoundResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/MediaFormat.h"
#include "tests/engine/LinearRateFilter.h"

namespace {

// Samples i to i + count of a signal, on both channels (the right one negated).
std::vector<int16_t> Samples(int64_t from, int count, const std::function<double(double)>& signal) {
  std::vector<int16_t> out(static_cast<size_t>(count) * kSoundChannels);
  for (int j = 0; j < count; ++j) {
    const auto v = static_cast<int16_t>(std::lround(signal(static_cast<double>(from + j))));
    out[static_cast<size_t>(j) * 2] = v;
    out[static_cast<size_t>(j) * 2 + 1] = static_cast<int16_t>(-v);
  }
  return out;
}

// A ramp: a sample's value says where it stands (four samples a count).
double Ramp(double at) { return at / 4; }

// Feeds exactly what the resampler asks for and takes frames.
struct Feeding {
  explicit Feeding(std::unique_ptr<IRateFilter> filter = nullptr) : resampler(std::move(filter)) {}
  SoundResampler resampler;
  int64_t fed = 0;
  std::vector<int16_t> Frame(int samples, const std::function<double(double)>& signal) {
    const int bytes = resampler.BytesWanted(samples);
    const std::vector<int16_t> in = Samples(fed, bytes / kSoundSampleBytes, signal);
    resampler.Feed(reinterpret_cast<const uint8_t*>(in.data()), bytes);
    fed += bytes / kSoundSampleBytes;
    std::vector<int16_t> out(static_cast<size_t>(samples) * kSoundChannels);
    EXPECT_EQ(resampler.Produce(out.data(), samples), samples);
    return out;
  }
};

void PassesThroughUntilARatioIsSetAndNeverLosesItsPlace(std::unique_ptr<IRateFilter> filter) {
  Feeding run(std::move(filter));
  // Untouched at ratio 1: what is asked for is what comes out, sample for sample.
  const std::vector<int16_t> first = run.Frame(kSamplesPerFrame, Ramp);
  EXPECT_EQ(first, Samples(0, kSamplesPerFrame, Ramp));
  EXPECT_EQ(run.resampler.NextPosition(), kSoundFrameBytes);
  // Then the filter: each sample carries the sound at its position, from the first sample on,
  // the ratio changing from frame to frame, and every frame made whole from exactly what it
  // asked for.
  constexpr double kStep = 1.0 / SoundResampler::kRatioSteps;
  struct Ratio {
    double asked, taken;
  };
  const Ratio ratios[] = {
      {1.002, 1.002}, {1.002, 1.002}, {0.995, 0.995}, {1.0001, 1.0001}, {0.9999, 0.9999},
      {1.0075, 1.0075}, {0.9925, 0.9925},
      // Never 1 itself, and back across 1 only to go well beyond.
      {1, 1 - kStep}, {1 + 2 * kStep, 1 - kStep}, {1 + 5 * kStep, 1 + 5 * kStep}, {1, 1 + kStep}};
  for (const Ratio& ratio : ratios) {
    SCOPED_TRACE(ratio.asked);
    run.resampler.SetRatio(ratio.asked);
    const double from = run.resampler.NextPosition() / kSoundSampleBytes;
    const std::vector<int16_t> frame = run.Frame(kSamplesPerFrame, Ramp);
    EXPECT_NEAR(run.resampler.Ratio(), ratio.taken, kStep / 2);
    for (int j = 0; j < kSamplesPerFrame; j += 31) {
      const double at = from + j * run.resampler.Ratio();
      ASSERT_NEAR(frame[static_cast<size_t>(j) * 2], Ramp(at), 1.5) << j;
      ASSERT_EQ(frame[static_cast<size_t>(j) * 2 + 1], -frame[static_cast<size_t>(j) * 2]) << j;
    }
  }
}

// SpeexDSP's filter, and the stand-in that tests of hours of sound use in its place.
TEST(SoundResampler, PassesThroughUntilARatioIsSetAndNeverLosesItsPlace) {
  for (const bool speex : {true, false}) {
    SCOPED_TRACE(speex ? "SpeexDSP" : "straight line");
    PassesThroughUntilARatioIsSetAndNeverLosesItsPlace(
        speex ? nullptr : std::make_unique<LinearRateFilter>());
  }
}

// A tone through the filter at ratios a device clock may need: what the resampling adds stays far
// below the tone over the range the AAC encoder keeps.
TEST(SoundResamplerQuality, TonesComeOutClean) {
  struct Case {
    double hz;
    double ratio;
    double leastDb;  // the tone above what the resampling adds
  };
  const Case cases[] = {{440, 1.002, 70},
                        {440, 0.998, 70},
                        {3000, 1.002, 70},
                        {10000, 0.998, 65},
                        {14000, 1.002, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    auto tone = [&c](double at) { return 16000 * std::sin(2 * M_PI * c.hz * at / kSoundRate); };
    Feeding run;
    run.resampler.SetRatio(c.ratio);
    std::vector<int16_t> out;
    for (int k = 0; k < 20; ++k) {
      const std::vector<int16_t> frame = run.Frame(kSamplesPerFrame, tone);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    // Against the tone at the positions the samples carry, its amplitude fitted.
    const double w = 2 * M_PI * c.hz * run.resampler.Ratio() / kSoundRate;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    const size_t n = out.size() / 2;
    for (size_t m = 1000; m < n; ++m) {
      const double s = std::sin(w * m), co = std::cos(w * m), y = out[m * 2];
      ss += s * s, sc += s * co, cc += co * co, ys += y * s, yc += y * co;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double error = 0, power = 0;
    for (size_t m = 1000; m < n; ++m) {
      const double fit = a * std::sin(w * m) + b * std::cos(w * m);
      error += (out[m * 2] - fit) * (out[m * 2] - fit);
      power += fit * fit;
    }
    EXPECT_GT(10 * std::log10(power / error), c.leastDb);
    EXPECT_NEAR(std::hypot(a, b), 16000, 16000 * 0.02);  // flat within 0.2 dB
  }
}

}  // namespace
