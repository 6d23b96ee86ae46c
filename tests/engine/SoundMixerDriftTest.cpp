// The mixer against sound devices on their own crystals, on a virtual clock: a microphone alone
// and a microphone beside the desktop sound, each running fast or slow against the machine, for
// two hours of sound each; and the two side by side while one of them leaves and comes back
// (switched off and on, stalled, its device gone) or the audio thread is held up. Every sample a
// device captures says which one it is, so the mixed stream shows each input's holes, lost or
// repeated sound, pitch and distance from its capture.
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
// prime, so no run of lost sound a block or a frame long goes unseen by the samples after it, and
// 272 ms long, so sound that comes back after a break is placed unambiguously within 136 ms either
// way of where it belongs; its values stay low enough that the resampler's filter, which passes a
// steady level within 0.03 %, leaves each within a few counts of where it was.
constexpr int kBase = 1000;
constexpr int kPeriod = 12007;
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

// How a device's writer leaves for a while partway through a run.
enum class Leave {
  kStays,
  // Its capture stops and starts again (the desktop sound switched off and on, a device closed and
  // opened again): the sound of that while is never captured, and the manager tells the mixer as
  // the writer stops.
  kSwitchedOff,
  // The same, without a word to the mixer (a device that simply stops delivering).
  kGoneUnsaid,
  // It hands over nothing meanwhile, then everything it held at once (a stalled sound server).
  kStalled,
};
struct Leaving {
  Leave how = Leave::kStays;
  double fromMs = 0;
  double forMs = 0;
};

// A device on its own clock: its sample n is captured at n / (44.1 (1 + ppm)) ms on the machine's.
class Device {
 public:
  Device(SoundMixer::Input input, int channel, DeviceCase c, uint32_t seed, Leaving leaving = {})
      : input_(input),
        rate_(1 + c.ppm * 1e-6),
        channel_(channel),
        delivery_(c.delivery),
        leaving_(leaving),
        stallUntilMs_(leaving.fromMs + leaving.forMs),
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
    // Switched off: the writer has handed over its last block, and the manager says so.
    if (leaving_.how == Leave::kSwitchedOff && skipped_ && !told_ &&
        static_cast<double>(nowMs) >= leaving_.fromMs) {
      mixer.InputEnded(input_);
      told_ = true;
    }
  }
  // A stall whose end is known only once the run is under way.
  void StallUntil(uint64_t ms) {
    stallUntilMs_ = static_cast<double>(ms);
    if (static_cast<double>(arrivalMs_) > stallUntilMs_) arrivalMs_ = ms;
  }
  double CapturedAtMs(double sample) const { return sample / (kSamplesPerMs * rate_); }
  // How long its sound was missing: the capture's gap, or how long it was stalled.
  double AwayMs() const {
    return skipped_ ? awayMs_ : stallUntilMs_ - std::min(leaving_.fromMs, stallUntilMs_);
  }
  double Rate() const { return rate_; }
  int Channel() const { return channel_; }
  int64_t Delivered() const { return delivered_; }
  SoundMixer::Input Input() const { return input_; }

 private:
  void NextArrival() {
    random_ = random_ * 1664525u + 1013904223u;
    const bool stops = leaving_.how == Leave::kSwitchedOff || leaving_.how == Leave::kGoneUnsaid;
    if (stops && !skipped_ &&
        CapturedAtMs(static_cast<double>(delivered_ + delivery_.blockSamples)) > leaving_.fromMs) {
      // The capture stops before this block and starts again with the sound of its return.
      const double stoppedMs = CapturedAtMs(static_cast<double>(delivered_));
      delivered_ = static_cast<int64_t>(
          std::ceil((leaving_.fromMs + leaving_.forMs) * kSamplesPerMs * rate_));
      awayMs_ = CapturedAtMs(static_cast<double>(delivered_)) - stoppedMs;
      skipped_ = true;
    }
    const double capturedMs =
        CapturedAtMs(static_cast<double>(delivered_ + delivery_.blockSamples));
    const double late = static_cast<double>((random_ >> 8) % (delivery_.lateMs * 1000)) / 1000;
    double arrival = std::ceil(capturedMs + late);
    if (leaving_.how == Leave::kStalled && arrival >= leaving_.fromMs && arrival < stallUntilMs_) {
      arrival = stallUntilMs_;
    }
    // Blocks come in order.
    arrivalMs_ = std::max(arrivalMs_, static_cast<uint64_t>(std::min(arrival, 1e15)));
  }

  SoundMixer::Input input_;
  double rate_;
  int channel_;
  Delivery delivery_;
  Leaving leaving_;
  double stallUntilMs_;
  bool skipped_ = false;  // its capture has stopped (and started again)
  bool told_ = false;     // the mixer was told it stopped
  double awayMs_ = 0;     // the capture's gap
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
        breakAtMs.push_back(frameMs);
        Place(last, lastAt, frameMs, true);
        missedPoints_ = 0;
      }
    }
  }

  // The input's position (sample index) of the last sample placed.
  double LastPosition() const { return position_; }
  bool Started() const { return started_; }
  int holes = 0;                  // runs of silence longer than a millisecond after the start
  int breaks = 0;                 // sound lost or repeated
  std::vector<double> holeAtMs;   // where each hole begins (ms of the run)
  std::vector<double> holeMs;     // and how long it lasts
  std::vector<double> breakAtMs;  // the frame each break was found in
  double firstLatencyMs = 0;      // from capture to the frames, at the start
  double worstLatencyDrift = 0;   // the most it moved from there, either way
  double worstPitch = 0;          // the most the mixer changed the pitch, over a second, as a share
  double worstOff = 0;            // the most the pitch was off the sound's own, the same way
  std::vector<float> latencies;   // one a frame (its first place; NAN: none)

 private:
  void CountSilence(const int16_t* frame, int ch) {
    for (int j = 0; j < kSamplesPerFrame; ++j) {
      if (frame[j * kSoundChannels + ch] == 0) {
        if (silentRun_++ == 0) silenceFrom_ = index_ + j;
      } else {
        EndSilence();
      }
    }
  }
  void EndSilence() {
    if (started_ && silentRun_ > kSoundRate / 1000) {
      ++holes;
      holeAtMs.push_back(static_cast<double>(silenceFrom_) / kSamplesPerMs);
      holeMs.push_back(static_cast<double>(silentRun_) / kSamplesPerMs);
      afterHole_ = true;
    }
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
    if (anyway || afterHole_) {
      // The pitch is measured afresh from where the sound comes back: how far it moved across the
      // break is its distance from its capture, not its pitch.
      secondFrom_ = at;
      secondPosition_ = position_;
      afterHole_ = false;
    }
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
  int64_t silenceFrom_ = 0;  // the output sample the silent run began with
  bool afterHole_ = false;   // no sample placed since the last hole
  double position_ = 0;      // the input's sample index the last placed sample carried
  int64_t placedAt_ = 0;
  int missedPoints_ = 0;
  int64_t secondFrom_ = 0;
  double secondPosition_ = 0;
};

// The mixer's frames as they go out, each played at its instant (the run starts at 0) and handed
// over at the virtual clock's `now`.
class Frames : public FakeStreamer {
 public:
  Frames(Journal* journal, std::vector<Reading>* readings, const uint64_t* now)
      : FakeStreamer(journal, "", {}), readings_(readings), now_(now) {}
  int PushAudio(const void* data, int, int64_t) override {
    const double frameMs = static_cast<double>(count_) * kSamplesPerFrame / kSamplesPerMs;
    for (Reading& r : *readings_) r.Frame(static_cast<const int16_t*>(data), frameMs);
    handedOverLateMs.push_back(static_cast<float>(static_cast<double>(*now_) - frameMs));
    ++count_;
    return 0;
  }
  // How long after its instant each frame was handed over.
  std::vector<float> handedOverLateMs;

 private:
  std::vector<Reading>* readings_;
  const uint64_t* now_;
  int64_t count_ = 0;
};

// One run: the devices' readings, the mixer (through SpeexDSP's filter or the stand-in) and its
// frames on the virtual clock `now`, begun at 0.
struct MixerRun {
  MixerRun(const std::vector<Device>& devices, bool speex)
      : mixer(speex ? std::function<std::unique_ptr<IRateFilter>()>()
                    : [] { return std::make_unique<LinearRateFilter>(); }),
        out(&journal, &readings, &now) {
    for (const Device& d : devices) readings.emplace_back(&d);
    journal.Silence();
    mixer.ResetClock();
    mixer.ResetInputs();
    mixer.Begin(0);
  }
  std::vector<Reading> readings;
  Journal journal;
  uint64_t now = 0;
  SoundMixer mixer;
  Frames out;
};

// The most the microphone's and the desktop sound's distance from their capture lay apart in any
// frame that places both.
double MostApart(const MixerRun& run) {
  double apart = 0;
  const std::vector<float>& a = run.readings[0].latencies;
  const std::vector<float>& b = run.readings[1].latencies;
  for (size_t k = 0; k < a.size(); ++k) {
    if (!std::isnan(a[k]) && !std::isnan(b[k])) {
      apart = std::max(apart, static_cast<double>(std::abs(a[k] - b[k])));
    }
  }
  return apart;
}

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
  MixerRun run(devices, speex);
  SoundMixer& mixer = run.mixer;
  Frames& out = run.out;
  const std::vector<Reading>& readings = run.readings;
  uint64_t& t = run.now;
  uint64_t nextPass = 0;
  const auto runMs = static_cast<uint64_t>(minutes * 60000);
  for (t = 0; t <= runMs; ++t) {
    for (Device& d : devices) d.DeliverUntil(mixer, t);
    while (nextPass <= t) nextPass = std::max(nextPass, mixer.Pass(t, &out));
  }

  // The mixer never waited: every frame went out as it was due.
  EXPECT_LT(*std::max_element(out.handedOverLateMs.begin(), out.handedOverLateMs.end()), 1);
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
    const double apart = MostApart(run);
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

// ---------------------------------------------------------------------------------------------
// An input that leaves and comes back beside one that keeps going, through SpeexDSP's filter.

// Two devices on clocks of their own, each handing over 20 ms blocks; the input leaves once both
// are mixed and their rates measured, and the run goes on for ten minutes after (one under a
// sanitizer, where SpeexDSP's filter runs many times slower).
constexpr DeviceCase kMicrophoneDevice{-100, k20Ms};
constexpr DeviceCase kDesktopDevice{100, k20Ms};
constexpr double kLeavesAtMs = 40000;
#ifdef CASTORA_SANITIZED
constexpr double kAfterMinutes = 1;
#else
constexpr double kAfterMinutes = 10;
#endif
// The audio thread is held up this long (a busy machine), and the stalled input's block it waits
// for lands this long after it wakes.
constexpr uint64_t kHeldMs = 350;
constexpr uint64_t kInFlightMs = 10;
// How far each figure may go.
constexpr double kMostMovedMs = 20;
constexpr double kMostApartMs = 20;
constexpr double kMostPitch = 0.002;

struct LeavingCase {
  const char* name;
  SoundMixer::Input leaving;  // the other input keeps going
  Leave how;
  double forMs;
  // The audio thread is held up as it begins to wait for the stalled input (whose stall then ends
  // kInFlightMs after the thread wakes).
  bool holdsTheAudioThread = false;
};

void RunLeaving(const LeavingCase& c, double afterMinutes) {
  const Leaving leaves{c.how, kLeavesAtMs, c.forMs};
  const size_t gone = c.leaving == SoundMixer::kMicrophone ? 0 : 1;
  const size_t kept = 1 - gone;
  std::vector<Device> devices;
  devices.emplace_back(SoundMixer::kMicrophone, 0, kMicrophoneDevice, 12345,
                       gone == 0 ? leaves : Leaving{});
  devices.emplace_back(SoundMixer::kDesktop, 1, kDesktopDevice, 777,
                       gone == 1 ? leaves : Leaving{});
  MixerRun run(devices, true);
  SoundMixer& mixer = run.mixer;
  Frames& out = run.out;
  const std::vector<Reading>& readings = run.readings;
  uint64_t& t = run.now;
  uint64_t nextPass = 0;
  uint64_t heldUntil = 0;
  bool held = false;
  int mostHeld[2] = {};
  const auto runMs = static_cast<uint64_t>(kLeavesAtMs + afterMinutes * 60000);
  // The audio thread's passes due at t, and what the rings hold once they are done (a stalled
  // server's backlog goes in whole, and the mixer drops at its next pass what of it is too old to
  // be heard).
  const auto mix = [&] {
    if (nextPass > t) return;
    while (nextPass <= t) {
      const size_t frames = out.handedOverLateMs.size();
      const uint64_t next = mixer.Pass(t, &out);
      if (c.holdsTheAudioThread && !held && static_cast<double>(t) >= kLeavesAtMs &&
          next == t + SoundMixer::kLateRetryMs && out.handedOverLateMs.size() == frames) {
        // It begins to wait for the stalled input, and is held up right then.
        held = true;
        heldUntil = t + kHeldMs;
        devices[gone].StallUntil(heldUntil + kInFlightMs);
        nextPass = heldUntil;
        break;
      }
      nextPass = std::max(nextPass, next);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      mostHeld[i] = std::max(mostHeld[i], mixer.Ring(devices[i].Input()).Available());
    }
  };
  for (t = 0; t <= runMs; ++t) {
    for (Device& d : devices) d.DeliverUntil(mixer, t);
    if (t >= heldUntil) mix();  // else the audio thread sleeps
  }
  if (c.holdsTheAudioThread) {
    ASSERT_TRUE(held);
  }

  const char* names[] = {"microphone", "desktop sound"};
  double silences[2] = {};
  for (size_t i = 0; i < devices.size(); ++i) {
    const Reading& r = readings[i];
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(r.Started());
    for (double ms : r.holeMs) silences[i] += ms;
    if (i == kept) {
      // Not a millisecond of silence put into it, nor sound lost or taken twice.
      EXPECT_EQ(r.holes, 0);
      EXPECT_EQ(r.breaks, 0);
    } else {
      // Silent while it was away, and back once.
      EXPECT_LE(r.holes, 1);
      EXPECT_LE(r.breaks, 1);
      for (double at : r.holeAtMs) EXPECT_GE(at, kLeavesAtMs - 1000);
      // Its sound back from its first instant: silent as long as its capture was (placed where
      // it belongs, its silence is its gap; a place a whole period of the values off, which its
      // distance from its capture cannot tell, shows here), or no longer than it was stalled.
      if (c.how == Leave::kStalled) {
        EXPECT_LE(silences[i], devices[i].AwayMs());
      } else {
        EXPECT_NEAR(silences[i], devices[i].AwayMs(), kMostMovedMs);
      }
    }
    // Nothing went missing: where the input stands is what it delivered less what the mixer
    // still holds (give or take the frame after the last place and what the resampler holds).
    const double missing = static_cast<double>(devices[i].Delivered()) -
                           mixer.HeldSamples(devices[i].Input()) - r.LastPosition();
    EXPECT_NEAR(missing, 0, 2 * kSamplesPerFrame);
    // Each input as far from its capture as at the start, the one that came back from its first
    // frame back on.
    EXPECT_LE(r.worstLatencyDrift, kMostMovedMs);
    EXPECT_LE(r.worstPitch, kMostPitch);
    EXPECT_LE(r.worstOff, kMostPitch);
    EXPECT_LE(mostHeld[i], AudioRingBuffer::kSize / 2);
  }
  // The sound of one instant from both goes out together, the one that came back from its first
  // frame on.
  const double apart = MostApart(run);
  EXPECT_LE(apart, kMostApartMs);
  // Once the input is back, the frames are handed over on time again: no delay stays behind.
  double worstLate = 0, lateAfter = 0;
  for (size_t k = 0; k < out.handedOverLateMs.size(); ++k) {
    const double late = out.handedOverLateMs[k];
    worstLate = std::max(worstLate, late);
    if (static_cast<double>(k) * kSamplesPerFrame / kSamplesPerMs > kLeavesAtMs + 60000) {
      lateAfter = std::max(lateAfter, late);
    }
  }
  EXPECT_LE(lateAfter, 2);
  // The worst of each figure, a row a case.
  const Reading& k = readings[kept];
  const Reading& g = readings[gone];
  double longest = 0;
  for (double ms : k.holeMs) longest = std::max(longest, ms);
  std::printf(
      "| %s | %s kept going: longest silence %.1f ms, %d breaks, latency %.1f ms moved %.1f ms | "
      "%s: silent %.1f ms of %.1f ms away, %d breaks, latency %.1f ms moved %.1f ms | "
      "inputs %.1f ms apart | pitch changed %.3f %% / %.3f %% | rings at most %.0f / %.0f ms of "
      "%.0f | frames handed over %.0f ms late at most, %.0f ms from a minute after |\n",
      c.name, names[kept], longest, k.breaks, k.firstLatencyMs, k.worstLatencyDrift, names[gone],
      silences[gone], devices[gone].AwayMs(), g.breaks, g.firstLatencyMs, g.worstLatencyDrift,
      apart, k.worstPitch * 100, g.worstPitch * 100, mostHeld[kept] / kSoundBytesPerMs,
      mostHeld[gone] / kSoundBytesPerMs, AudioRingBuffer::kSize / kSoundBytesPerMs, worstLate,
      lateAfter);
}

const LeavingCase kLeavingCases[] = {
    {"DesktopSoundOff500Ms", SoundMixer::kDesktop, Leave::kSwitchedOff, 500},
    {"DesktopSoundOff1s", SoundMixer::kDesktop, Leave::kSwitchedOff, 1000},
    {"DesktopSoundOff2s", SoundMixer::kDesktop, Leave::kSwitchedOff, 2000},
    {"DesktopSoundOff2900Ms", SoundMixer::kDesktop, Leave::kSwitchedOff, 2900},
    {"DesktopSoundOff10s", SoundMixer::kDesktop, Leave::kSwitchedOff, 10000},
    {"DesktopSoundStalled400Ms", SoundMixer::kDesktop, Leave::kStalled, 400},
    {"DesktopSoundStalled600Ms", SoundMixer::kDesktop, Leave::kStalled, 600},
    {"DesktopSoundStalled2s", SoundMixer::kDesktop, Leave::kStalled, 2000},
    {"AudioThreadHeldWhileADesktopBlockIsInFlight", SoundMixer::kDesktop, Leave::kStalled, 1e9,
     true},
    {"MicrophoneGone5s", SoundMixer::kMicrophone, Leave::kSwitchedOff, 5000},
    {"MicrophoneGone5sUnsaid", SoundMixer::kMicrophone, Leave::kGoneUnsaid, 5000},
};

class SoundMixerLeaving : public testing::TestWithParam<LeavingCase> {};

TEST_P(SoundMixerLeaving, TheOtherKeepsItsSoundAndItsPlace) {
  RunLeaving(GetParam(), Minutes(kAfterMinutes));
}

INSTANTIATE_TEST_SUITE_P(Inputs, SoundMixerLeaving, testing::ValuesIn(kLeavingCases),
                         [](const testing::TestParamInfo<LeavingCase>& info) {
                           return info.param.name;
                         });

}  // namespace
