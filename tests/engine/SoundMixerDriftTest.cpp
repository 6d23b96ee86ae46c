// The mixer against sound devices on their own crystals, on a virtual clock: a microphone alone
// and a microphone beside the desktop sound, each running fast or slow against the machine, for
// two hours of sound each. Every sample a device captures says which one it is, so the mixed
// stream shows each input's holes, lost or repeated sound, pitch and distance from its capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/SoundMixer.h"
#include "tests/engine/EngineFakes.h"
#include "tests/engine/LinearRateFilter.h"

namespace {

using enginefakes::FakeStreamer;
using enginefakes::Journal;

// The sound lasts two hours, through a straight-line stand-in for the resampler's filter (the
// mixer, the inputs' clocks and the rings are the engine's own; SpeexDSP's filter would take
// minutes for hours of sound, and has a run of its own below). A sanitizer build runs the same
// paths for a quarter of an hour, long enough for every correction to settle and hold.
// CASTORA_DRIFT_MINUTES sets another length for hand runs.
#ifdef CASTORA_SANITIZED
constexpr double kRunMinutes = 15;
constexpr double kSpeexMinutes = 2;
#else
constexpr double kRunMinutes = 120;
constexpr double kSpeexMinutes = 10;
#endif

double Minutes(double otherwise) {
  const char* minutes = std::getenv("CASTORA_DRIFT_MINUTES");
  return minutes != nullptr ? std::atof(minutes) : otherwise;
}

// A sample's value: kBase + its index modulo kPeriod, never 0 (the mixer's silence). kPeriod is a
// prime, so no run of lost sound a block or a frame long goes unseen by the samples after it.
constexpr int kBase = 1000;
constexpr int kPeriod = 4409;
constexpr double kSamplesPerMs = kSoundRate / 1000.0;

// How a device hands over its sound: blocks of blockSamples, each arriving up to lateMs after its
// last sample was captured.
struct Delivery {
  int blockSamples;
  int lateMs;
};
// A microphone's period, handed on by a busy sound server a few milliseconds late.
constexpr Delivery k20Ms{882, 6};
// A source that hands over two seconds at once, each block up to 25 ms late (the sound server's
// sine source on a busy machine).
constexpr Delivery k2S{88200, 25};

struct DeviceCase {
  double ppm;  // its clock against the machine's
  Delivery delivery;
};

// A device on its own clock: its sample n is captured at n / (44.1 (1 + ppm)) ms on the machine's.
class Device {
 public:
  Device(SoundMixer::Input input, int channel, DeviceCase c, uint32_t seed)
      : input_(input),
        rate_(1 + c.ppm * 1e-6),
        channel_(channel),
        delivery_(c.delivery),
        random_(seed),
        block_(static_cast<size_t>(c.delivery.blockSamples) * kSoundChannels) {
    // Two periods of the values on the device's channel, so a block is copied from them whole.
    values_.resize(2 * kPeriod * kSoundChannels);
    for (int n = 0; n < 2 * kPeriod; ++n) {
      values_[static_cast<size_t>(n) * kSoundChannels + channel] =
          static_cast<int16_t>(kBase + n % kPeriod);
    }
    NextArrival();
  }
  void DeliverUntil(SoundMixer& mixer, uint64_t nowMs) {
    while (arrivalMs_ <= nowMs) {
      for (int done = 0; done < delivery_.blockSamples;) {
        const int from = static_cast<int>((delivered_ + done) % kPeriod);
        const int n = std::min(delivery_.blockSamples - done, kPeriod);
        std::memcpy(block_.data() + static_cast<size_t>(done) * kSoundChannels,
                    values_.data() + static_cast<size_t>(from) * kSoundChannels,
                    static_cast<size_t>(n) * kSoundSampleBytes);
        done += n;
      }
      mixer.Deliver(input_, reinterpret_cast<const uint8_t*>(block_.data()),
                    static_cast<int>(block_.size() * 2), arrivalMs_);
      delivered_ += delivery_.blockSamples;
      NextArrival();
    }
  }
  double CapturedAtMs(double sample) const { return sample / (kSamplesPerMs * rate_); }
  double Rate() const { return rate_; }
  int Channel() const { return channel_; }
  int64_t Delivered() const { return delivered_; }
  SoundMixer::Input Input() const { return input_; }

 private:
  void NextArrival() {
    random_ = random_ * 1664525u + 1013904223u;
    const double capturedMs =
        CapturedAtMs(static_cast<double>(delivered_ + delivery_.blockSamples));
    const double late = static_cast<double>((random_ >> 8) % (delivery_.lateMs * 1000)) / 1000;
    // Blocks come in order.
    arrivalMs_ = std::max(arrivalMs_, static_cast<uint64_t>(std::ceil(capturedMs + late)));
  }

  SoundMixer::Input input_;
  double rate_;
  int channel_;
  Delivery delivery_;
  uint32_t random_;
  std::vector<int16_t> values_, block_;
  int64_t delivered_ = 0;
  uint64_t arrivalMs_ = 0;
};

// What the mixed frames show of one device, checked frame by frame as they come.
class Reading {
 public:
  explicit Reading(const Device* device) : device_(device) {}

  void Frame(const int16_t* frame, double frameMs) {
    const int ch = device_->Channel();
    int16_t lowest = INT16_MAX;
    for (int j = 0; j < kSamplesPerFrame; ++j) {
      lowest = std::min(lowest, frame[j * kSoundChannels + ch]);
    }
    if (lowest <= 0) {
      CountSilence(frame, ch);
    } else {
      EndSilence();
    }
    latencies.push_back(NAN);
    index_ += kSamplesPerFrame;
    // The input's first frame of sound starts where the resampler's filter may still read
    // silence before it: it is placed from the next frame on (still within the values' first
    // period).
    if (!sounding_) {
      sounding_ = frame[(kSamplesPerFrame - 1) * kSoundChannels + ch] != 0;
      return;
    }
    // A few samples a frame say where the input stands: well inside a period of the values, so
    // only one place fits each. Only where the values rise one a sample on both sides: not where
    // the resampler's filter rings around a wrap of the values, nor in silence. Sound lost or
    // repeated leaves no sample near two points in a row where it fits.
    constexpr int kPoints[] = {0, kSamplesPerFrame / 3, 2 * kSamplesPerFrame / 3,
                               kSamplesPerFrame - 64};
    for (int point : kPoints) {
      bool placed = false;
      int16_t last = 0;
      int64_t lastAt = 0;
      for (int j = std::max(point, 1); j < point + 63 && !placed; ++j) {
        last = frame[j * kSoundChannels + ch];
        lastAt = index_ - kSamplesPerFrame + j;
        const int before = last - frame[(j - 1) * kSoundChannels + ch];
        const int after = frame[(j + 1) * kSoundChannels + ch] - last;
        placed = last > 0 && std::abs(before - 1) <= 1 && std::abs(after - 1) <= 1 &&
                 Place(last, lastAt, frameMs + j / kSamplesPerMs, false);
      }
      if (placed) {
        missedPoints_ = 0;
      } else if (++missedPoints_ == 2 && last > 0) {
        ++breaks;
        Place(last, lastAt, frameMs, true);
        missedPoints_ = 0;
      }
    }
  }

  // The input's position (sample index) of the last sample placed.
  double LastPosition() const { return position_; }
  bool Started() const { return started_; }
  int holes = 0;                 // runs of silence longer than a millisecond after the start
  int breaks = 0;                // sound lost or repeated
  double firstLatencyMs = 0;     // from capture to the frames, at the start
  double worstLatencyDrift = 0;  // the most it moved from there, either way
  double worstPitch = 0;         // the most the mixer changed the pitch, over a second, as a share
  double worstOff = 0;           // the most the pitch was off the sound's own, the same way
  std::vector<float> latencies;  // one a frame (its first place; NAN: none)

 private:
  void CountSilence(const int16_t* frame, int ch) {
    for (int j = 0; j < kSamplesPerFrame; ++j) {
      if (frame[j * kSoundChannels + ch] == 0) {
        ++silentRun_;
      } else {
        EndSilence();
      }
    }
  }
  void EndSilence() {
    if (started_ && silentRun_ > kSoundRate / 1000) ++holes;
    silentRun_ = 0;
  }
  // Output sample `at` (from the run's first) played at playsMs carries value v; true when it
  // fits where the input stands (or is taken anyway).
  bool Place(int16_t v, int64_t at, double playsMs, bool anyway) {
    // The limiter takes 1 off a value alone in the mix.
    const double value = v + 1 - kBase;
    if (!started_) {
      started_ = true;
      position_ = value;  // the first sample delivered has index 0: the run starts in period 0
      placedAt_ = at;
      firstLatencyMs = playsMs - device_->CapturedAtMs(position_);
      secondFrom_ = at;
      secondPosition_ = position_;
      latencies.back() = static_cast<float>(firstLatencyMs);
      return true;
    }
    // The input advances a sample a sample, give or take what a correction of the ratio and the
    // resampler's own error leave.
    const auto since = static_cast<double>(at - placedAt_);
    const double expected = position_ + since;
    const double candidate = value + std::round((expected - value) / kPeriod) * kPeriod;
    const double tolerance = 6 + since * InputClock::kMostCorrection;
    if (!anyway && std::abs(candidate - expected) > tolerance) return false;
    position_ = candidate;
    placedAt_ = at;
    const double latency = playsMs - device_->CapturedAtMs(position_);
    if (std::isnan(latencies.back())) latencies.back() = static_cast<float>(latency);
    worstLatencyDrift = std::max(worstLatencyDrift, std::abs(latency - firstLatencyMs));
    if (at - secondFrom_ >= kSoundRate) {
      // The input's sound of a second, heard at the machine's rate.
      const double taken = (position_ - secondPosition_) / static_cast<double>(at - secondFrom_);
      worstPitch = std::max(worstPitch, std::abs(taken - 1));
      worstOff = std::max(worstOff, std::abs(taken / device_->Rate() - 1));
      secondFrom_ = at;
      secondPosition_ = position_;
    }
    return true;
  }

  const Device* device_;
  bool sounding_ = false;  // a frame of the input's sound went out
  bool started_ = false;   // and a sample of it was placed
  int64_t index_ = 0;      // of the next frame's first sample, from the run's first
  int64_t silentRun_ = 0;
  double position_ = 0;  // the input's sample index the last placed sample carried
  int64_t placedAt_ = 0;
  int missedPoints_ = 0;
  int64_t secondFrom_ = 0;
  double secondPosition_ = 0;
};

// The mixer's frames as they go out, each played at its instant (the run starts at 0).
class Frames : public FakeStreamer {
 public:
  Frames(Journal* journal, std::vector<Reading>* readings, const SoundMixer* mixer)
      : FakeStreamer(journal, "", {}), readings_(readings), mixer_(mixer) {}
  int PushAudio(const void* data, int, int64_t) override {
    const double frameMs = static_cast<double>(mixer_->LagMs()) +
                           static_cast<double>(count_) * kSamplesPerFrame / kSamplesPerMs;
    for (Reading& r : *readings_) r.Frame(static_cast<const int16_t*>(data), frameMs);
    ++count_;
    return 0;
  }

 private:
  std::vector<Reading>* readings_;
  const SoundMixer* mixer_;
  int64_t count_ = 0;
};

struct Case {
  const char* name;
  DeviceCase mic;
  bool withDesktop;
  DeviceCase desktop;
};

// Runs a case for `minutes` of sound and checks what the frames show.
void RunCase(const Case& c, double minutes, bool speex) {
  std::vector<Device> devices;
  devices.emplace_back(SoundMixer::kMicrophone, 0, c.mic, 12345);
  if (c.withDesktop) devices.emplace_back(SoundMixer::kDesktop, 1, c.desktop, 777);
  std::vector<Reading> readings;
  for (const Device& d : devices) readings.emplace_back(&d);
  Journal journal;
  journal.Silence();
  SoundMixer mixer(speex ? std::function<std::unique_ptr<IRateFilter>()>()
                         : [] { return std::make_unique<LinearRateFilter>(); });
  Frames out(&journal, &readings, &mixer);
  mixer.ResetClock();
  mixer.ResetInputs();
  mixer.Begin(0);
  uint64_t nextPass = 0;
  uint64_t lag = 0;
  const auto runMs = static_cast<uint64_t>(minutes * 60000);
  for (uint64_t t = 0; t <= runMs; ++t) {
    for (Device& d : devices) d.DeliverUntil(mixer, t);
    while (nextPass <= t) nextPass = std::max(nextPass, mixer.Pass(t, &out));
    lag = std::max(lag, mixer.LagMs());
  }

  // The mixer never waited: its lag is what it started with.
  EXPECT_EQ(lag, 0u);
  for (size_t i = 0; i < devices.size(); ++i) {
    const Reading& r = readings[i];
    SCOPED_TRACE(i == 0 ? "microphone" : "desktop sound");
    ASSERT_TRUE(r.Started());
    EXPECT_EQ(r.holes, 0);
    EXPECT_EQ(r.breaks, 0);
    // Nothing went missing: where the input stands is what it delivered less what the mixer
    // still holds (give or take the frame after the last place and what the resampler holds).
    const double missing = static_cast<double>(devices[i].Delivered()) -
                           mixer.HeldSamples(devices[i].Input()) - r.LastPosition();
    EXPECT_NEAR(missing, 0, 2 * kSamplesPerFrame);
    EXPECT_LE(r.worstLatencyDrift, 20);
    EXPECT_LE(r.worstPitch, 0.002);
    EXPECT_LE(r.worstOff, 0.002);
    std::printf(
        "%s, %s: %.1f ms after its capture, moved %.1f ms; pitch changed %.3f %%, "
        "off its own %.3f %%\n",
        c.name, i == 0 ? "microphone" : "desktop sound", r.firstLatencyMs, r.worstLatencyDrift,
        r.worstPitch * 100, r.worstOff * 100);
  }
  if (c.withDesktop) {
    // The sound of one instant from both goes out together: in every frame that places both.
    double apart = 0;
    const std::vector<float>& a = readings[0].latencies;
    const std::vector<float>& b = readings[1].latencies;
    for (size_t k = 0; k < a.size(); ++k) {
      if (!std::isnan(a[k]) && !std::isnan(b[k])) {
        apart = std::max(apart, static_cast<double>(std::abs(a[k] - b[k])));
      }
    }
    EXPECT_LE(apart, 20);
    std::printf("%s: the inputs at most %.1f ms apart\n", c.name, apart);
  }
}

// Each value alone; beside each other each value for each input, and the worst opposite pairs.
const Case kCases[] = {
    {"MicrophoneSlow1000Ppm2sBlocks", {-1000, k2S}, false, {}},
    {"MicrophoneSlow100Ppm", {-100, k20Ms}, false, {}},
    {"MicrophoneOnTheMachinesClock", {0, k20Ms}, false, {}},
    {"MicrophoneFast100Ppm", {100, k20Ms}, false, {}},
    {"MicrophoneFast1000Ppm", {1000, k20Ms}, false, {}},
    {"MicrophoneSlow1000DesktopFast1000", {-1000, k20Ms}, true, {1000, k20Ms}},
    {"MicrophoneFast1000DesktopSlow1000", {1000, k20Ms}, true, {-1000, k20Ms}},
    {"MicrophoneSlow100DesktopFast100Both2sBlocks", {-100, k2S}, true, {100, k2S}},
    {"MicrophoneFast100DesktopSlow100", {100, k20Ms}, true, {-100, k20Ms}},
    {"BothOnTheMachinesClock", {0, k20Ms}, true, {0, k20Ms}},
};

class SoundMixerDrift : public testing::TestWithParam<Case> {};

TEST_P(SoundMixerDrift, NoHoleNoLossNoDrift) { RunCase(GetParam(), Minutes(kRunMinutes), false); }

INSTANTIATE_TEST_SUITE_P(Devices, SoundMixerDrift, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The worst opposite pair through SpeexDSP's filter itself, as the engine runs it.
TEST(SoundMixerDriftWithTheEnginesFilter, NoHoleNoLossNoDrift) {
  RunCase(kCases[6], Minutes(kSpeexMinutes), true);
}

}  // namespace
