// Brings one input's sound onto the mixer's clock: the engine's 16-bit stereo samples go in as
// they were captured, and exactly as many samples as the mixer asks for come out, each taking
// `ratio` input samples' worth of sound (a little more or less than 1 when the input's clock runs
// fast or slow against the machine's). SpeexDSP's resampler does the filtering. Audio thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The filter between the samples, working on interleaved stereo floats. A sample's position is
// where in its input it is taken; the filter reads Reach() samples either side of it. The engine's
// is SpeexDSP's (SoundResampler::SpeexFilter); a test that mixes hours of sound on a virtual clock
// hands in a cheaper one that keeps positions the same way.
class IRateFilter {
 public:
  virtual ~IRateFilter() = default;
  virtual int Reach() const = 0;
  // Forgets what it held (silence before what comes next): the next sample made sits on the first
  // input sample of the next Process, and advances `ratioSteps` steps of a sample each.
  virtual void Restart(int64_t ratioSteps) = 0;
  virtual void SetRatio(int64_t ratioSteps) = 0;
  // in: *consumed samples of input following what came before; makes at most *made samples into
  // out while the input reaches; on return *consumed is how many it is done with (the first input
  // sample of the next call is the first not consumed), *made how many it made.
  virtual void Process(const float* in, uint32_t* consumed, float* out, uint32_t* made) = 0;
};

class SoundResampler {
 public:
  // SpeexDSP's quality 1 (a 16-tap filter): at ratios within half a per cent of 1 a tone comes
  // out 74-81 dB above what the resampling adds up to 6 kHz, 66 dB at 14 kHz, flat within 0.1 dB
  // to 14 kHz, a steady level within 0.03 %; each quality above costs half as much again per
  // sample for nothing the AAC encoder keeps.
  static constexpr int kQuality = 1;
  // Ratios are taken in steps of 1/kRatioSteps (15 ppm: a change of pitch no one hears). SpeexDSP
  // carries a sample's phase over to a new ratio in 32 bits, so the square of the steps must fit
  // there, or the new ratio is refused; and a prime, so that no ratio but 1 itself reduces to a
  // smaller fraction: the filter always works the same way, and the position of the next sample
  // is known exactly.
  static constexpr int64_t kRatioSteps = 65521;
  // SpeexDSP makes its filter a little differently for taking more input than output than for
  // taking less (the lower rate sets its pass band), which changes the sound's level by about
  // 0.05 %: once filtering, the ratio crosses 1 only on its way at least this many steps beyond,
  // never back and forth for a correction of a few ppm.
  static constexpr int64_t kCrossingSteps = 4;
  // The most samples one Produce hands out.
  static constexpr int kMostSamples = 4096;

  // SpeexDSP's filter at kQuality; null when SpeexDSP cannot make one.
  static std::unique_ptr<IRateFilter> SpeexFilter();

  // filter: null for SpeexFilter(). Without a filter the sound passes through as it came.
  explicit SoundResampler(std::unique_ptr<IRateFilter> filter = nullptr);
  SoundResampler(const SoundResampler&) = delete;
  SoundResampler& operator=(const SoundResampler&) = delete;

  // A new input: the next byte fed stands at position fromByte (a whole sample) of its stream.
  // Forgets what is held; the sound passes through untouched until a ratio other than 1 is set.
  void Restart(int64_t fromByte = 0);
  // Input samples per output sample from the next sample on. The first ratio other than 1 starts
  // the filter, which from then on runs until Restart; it is changed only when the step the ratio
  // falls on changes.
  void SetRatio(double ratio);
  double Ratio() const { return static_cast<double>(ratioSteps_) / kRatioSteps; }
  // How many bytes must be fed so that Produce can hand out `samples` samples.
  int BytesWanted(int samples) const;
  // Takes bytes of sound (whole samples) as they follow in the input.
  void Feed(const uint8_t* data, int bytes);
  // Writes `samples` interleaved samples to out, or as many as what was fed allows and silence
  // after them; returns how many came from the input.
  int Produce(int16_t* out, int samples);
  // The input position (bytes of the stream, with a fraction) of the sound the next sample
  // carries.
  double NextPosition() const;

 private:
  // The filter starts on the sound passed through last, and its first samples are dropped until
  // the next one is the one that was due.
  void StartFilter();
  // Drops the first `samples` held samples (consumed).
  void Consumed(int samples);

  std::unique_ptr<IRateFilter> filter_;
  int reach_ = 0;  // the filter's
  bool filtering_ = false;
  bool starting_ = false;  // the filter runs from the next Produce
  int64_t ratioSteps_ = kRatioSteps;
  // Fed and not yet consumed, as floats (interleaved): the filter's input.
  std::vector<float> held_;
  int heldSamples_ = 0;
  int64_t heldFrom_ = 0;  // input position of held_[0]
  std::vector<float> out_;
  // The next output sample's input position: whole samples and steps of a sample.
  int64_t nextWhole_ = 0;
  int64_t nextSteps_ = 0;
};
