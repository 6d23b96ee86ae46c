// One input's resampling onto the mixer's clock (audio thread only).
#include "engine/SoundResampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/LogWriter.h"
#include "engine/MediaFormat.h"

namespace {

// What may be held between two calls: what a frame takes, what a delayed start keeps back, and
// the filter's reach either side.
constexpr int kMostHeld = 2 * SoundResampler::kMostSamples;

int16_t ToSample(float v) {
  // Rounded to the nearest, within 16 bits.
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<int16_t>(v < 0 ? v - 0.5f : v + 0.5f);
}

class SpeexRateFilter final : public IRateFilter {
 public:
  explicit SpeexRateFilter(SpeexResamplerState* state) : state_(state) {}
  int Reach() const override { return speex_resampler_get_input_latency(state_.get()); }
  void Restart(int64_t ratioSteps) override {
    speex_resampler_reset_mem(state_.get());
    // Without it the first samples out would be the filter's empty history.
    speex_resampler_skip_zeros(state_.get());
    SetRatio(ratioSteps);
  }
  void SetRatio(int64_t ratioSteps) override {
    speex_resampler_set_rate_frac(state_.get(), static_cast<spx_uint32_t>(ratioSteps),
                                  static_cast<spx_uint32_t>(SoundResampler::kRatioSteps),
                                  kSoundRate, kSoundRate);
  }
  void Process(const float* in, uint32_t* consumed, float* out, uint32_t* made) override {
    speex_resampler_process_interleaved_float(state_.get(), in, consumed, out, made);
  }

 private:
  struct StateCloser {
    void operator()(SpeexResamplerState* s) const { speex_resampler_destroy(s); }
  };
  std::unique_ptr<SpeexResamplerState, StateCloser> state_;
};

}  // namespace

std::unique_ptr<IRateFilter> SoundResampler::SpeexFilter() {
  int error = 0;
  // Made at a ratio other than 1 (the state is made for it) and set to each ratio after.
  SpeexResamplerState* state = speex_resampler_init_frac(
      kSoundChannels, kRatioSteps + 1, kRatioSteps, kSoundRate, kSoundRate, kQuality, &error);
  if (state == nullptr) {
    SC_LOG_INFO("SoundResampler::SpeexFilter", "resampler unavailable: %s",
                speex_resampler_strerror(error));
    return nullptr;
  }
  return std::make_unique<SpeexRateFilter>(state);
}

SoundResampler::SoundResampler(std::unique_ptr<IRateFilter> filter)
    : filter_(filter != nullptr ? std::move(filter) : SpeexFilter()),
      held_(static_cast<size_t>(kMostHeld) * kSoundChannels),
      out_(static_cast<size_t>(kMostSamples) * kSoundChannels) {
  if (filter_ != nullptr) reach_ = filter_->Reach();
  Restart();
}

void SoundResampler::Restart(int64_t fromByte) {
  filtering_ = false;
  starting_ = false;
  ratioSteps_ = kRatioSteps;
  heldSamples_ = 0;
  heldFrom_ = fromByte / kSoundSampleBytes;
  nextWhole_ = heldFrom_;
  nextSteps_ = 0;
}

void SoundResampler::SetRatio(double ratio) {
  int64_t steps = std::llround(ratio * kRatioSteps);
  if (filter_ == nullptr) return;
  if (!filtering_ && !starting_) {
    if (steps == kRatioSteps) return;  // passes through on
  } else {
    // Never exactly 1 once filtering (see kRatioSteps), and across 1 only to go well beyond.
    const int64_t side = ratioSteps_ < kRatioSteps ? -1 : 1;
    if ((steps - kRatioSteps) * side <= 0 && std::llabs(steps - kRatioSteps) < kCrossingSteps) {
      steps = kRatioSteps + side;
    }
  }
  if (steps == ratioSteps_) return;
  ratioSteps_ = steps;
  if (filtering_) {
    filter_->SetRatio(steps);
  } else {
    starting_ = true;
  }
}

int SoundResampler::BytesWanted(int samples) const {
  if (samples <= 0) return 0;
  // The last sample's position, in steps; the filter reads reach_ samples beyond it.
  int64_t next = nextWhole_ * kRatioSteps + nextSteps_;
  int reach = 0;
  if (filtering_ || starting_) {
    reach = reach_;
    // A filter that starts goes back reach_ samples and drops as many samples out.
    if (starting_) next += reach_ * (ratioSteps_ - kRatioSteps);
  }
  const int64_t last = (next + (samples - 1) * ratioSteps_) / kRatioSteps;
  const int64_t fed = heldFrom_ + heldSamples_;
  return static_cast<int>(std::max<int64_t>(0, last + reach + 1 - fed)) * kSoundSampleBytes;
}

void SoundResampler::Feed(const uint8_t* data, int bytes) {
  const int samples = std::min(bytes / kSoundSampleBytes, kMostHeld - heldSamples_);
  const auto* in = reinterpret_cast<const int16_t*>(data);
  float* to = held_.data() + static_cast<ptrdiff_t>(heldSamples_) * kSoundChannels;
  for (int i = 0; i < samples * kSoundChannels; ++i) to[i] = in[i];
  heldSamples_ += samples;
}

void SoundResampler::StartFilter() {
  starting_ = false;
  filtering_ = true;
  // What passed through last stays held (see Produce): reach_ samples before the next one, or
  // silence before the input's first.
  const int before = static_cast<int>(nextWhole_ - heldFrom_);
  const int missing = std::clamp(reach_ - before, 0, kMostHeld - heldSamples_);
  const size_t values = static_cast<size_t>(missing) * kSoundChannels;
  std::memmove(held_.data() + values, held_.data(),
               static_cast<size_t>(heldSamples_) * kSoundChannels * sizeof(float));
  std::fill_n(held_.data(), values, 0.0f);
  heldSamples_ += missing;
  heldFrom_ -= missing;
  Consumed(static_cast<int>(nextWhole_ - reach_ - heldFrom_));

  // Sample k out of the filter now carries the sound at held_[0] + k x ratio, from its whole
  // surroundings from k = reach_ on: the first reach_ are dropped.
  filter_->Restart(ratioSteps_);
  auto consumed = static_cast<uint32_t>(heldSamples_);
  auto made = static_cast<uint32_t>(reach_);
  filter_->Process(held_.data(), &consumed, out_.data(), &made);
  const int64_t steps = static_cast<int64_t>(made) * ratioSteps_;
  nextWhole_ = heldFrom_ + steps / kRatioSteps;
  nextSteps_ = steps % kRatioSteps;
  Consumed(static_cast<int>(consumed));
}

void SoundResampler::Consumed(int samples) {
  samples = std::clamp(samples, 0, heldSamples_);
  heldSamples_ -= samples;
  std::memmove(held_.data(), held_.data() + static_cast<ptrdiff_t>(samples) * kSoundChannels,
               static_cast<size_t>(heldSamples_) * kSoundChannels * sizeof(float));
  heldFrom_ += samples;
}

int SoundResampler::Produce(int16_t* out, int samples) {
  samples = std::clamp(samples, 0, kMostSamples);
  if (starting_) StartFilter();
  int made = 0;
  if (filtering_) {
    auto consumed = static_cast<uint32_t>(heldSamples_);
    auto produced = static_cast<uint32_t>(samples);
    filter_->Process(held_.data(), &consumed, out_.data(), &produced);
    made = static_cast<int>(produced);
    for (int i = 0; i < made * kSoundChannels; ++i) out[i] = ToSample(out_[i]);
    Consumed(static_cast<int>(consumed));
    nextSteps_ += static_cast<int64_t>(made) * ratioSteps_;
    nextWhole_ += nextSteps_ / kRatioSteps;
    nextSteps_ %= kRatioSteps;
  } else {
    // Passing through: what was fed goes out as it came. The last reach_ samples stay held, for
    // the filter to start on should it be needed.
    const int from = static_cast<int>(nextWhole_ - heldFrom_);
    made = std::clamp(heldSamples_ - from, 0, samples);
    const float* in = held_.data() + static_cast<ptrdiff_t>(from) * kSoundChannels;
    for (int i = 0; i < made * kSoundChannels; ++i) out[i] = static_cast<int16_t>(in[i]);
    nextWhole_ += made;
    Consumed(static_cast<int>(nextWhole_ - reach_ - heldFrom_));
  }
  std::fill(out + made * kSoundChannels, out + samples * kSoundChannels, int16_t{0});
  return made;
}

double SoundResampler::NextPosition() const {
  return (static_cast<double>(nextWhole_) + static_cast<double>(nextSteps_) / kRatioSteps) *
         kSoundSampleBytes;
}
