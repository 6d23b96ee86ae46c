#include "engine/SoundMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/LogWriter.h"
#include "tests/engine/EngineFakes.h"
#include "tests/support/TestSupport.h"

namespace {

using enginefakes::FakeStreamer;
using enginefakes::Journal;
using enginefakes::Push;

std::vector<uint8_t> Frame(int16_t value) {
  std::vector<int16_t> samples(kSoundFrameBytes / 2, value);
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  return std::vector<uint8_t>(bytes, bytes + kSoundFrameBytes);
}

int16_t SampleAt(const Push& push, int i) {
  return static_cast<int16_t>(push.data[2 * i] | (push.data[2 * i + 1] << 8));
}

TEST(SoundMixer, LimiterAndVolume) {
  struct Case {
    const char* name;
    std::vector<std::vector<int16_t>> inputs;  // mixed in order into a silent frame
    int volume;
    bool mute;
    std::vector<int16_t> want;
  };
  const Case cases[] = {
      {"half scale alone", {{16384, -16384}}, 100, false, {16383, -16383}},
      {"sum over full scale clips",
       {{20000, -20000}, {20000, -20000}},
       100,
       false,
       {32767, -32767}},
      {"volume 50 truncates towards zero",
       {{-3 * 32768 / 32767 - 1, 3, 201}},
       50,
       false,
       {-1, 1, 100}},
      {"volume 150 leaves the frame", {{1000, -1000}}, 150, false, {999, -999}},
      {"volume 0 silences", {{1000, -1000}}, 0, false, {0, 0}},
      {"mute silences", {{1000, -1000}}, 100, true, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> frame(c.want.size(), 0);
    float gain = 1.0f;
    for (const auto& in : c.inputs)
      MixInto(frame.data(), in.data(), static_cast<int>(in.size()), gain);
    ApplyVolume(frame.data(), static_cast<int>(frame.size()), c.volume, c.mute);
    EXPECT_EQ(frame, c.want);
  }
}

TEST(SoundMixer, LimiterGainDropsOnOverloadAndRecovers) {
  float gain = 1.0f;
  std::vector<int16_t> frame(40, 0);
  std::vector<int16_t> first(40, 0), second(40, 0), half(40, 16384);
  first[0] = 20000;
  second[0] = 20000;
  MixInto(frame.data(), first.data(), 40, gain);
  EXPECT_EQ(frame[0], 19999);
  EXPECT_FLOAT_EQ(gain, 1.0f);

  MixInto(frame.data(), second.data(), 40, gain);
  EXPECT_EQ(frame[0], 32767);
  // The clipping sample sets the gain to 1/x, which then recovers by 1/32 of its distance to 1
  // on this and every following sample.
  const float x = (20000.0f + 19999.0f) / 32768.0f;
  float want = 1.0f / x;
  for (int i = 0; i < 40; ++i) want += (1.0f - want) / 32.0f;
  EXPECT_NEAR(gain, want, 1e-5);

  // The gain carries into the next input: half scale now comes out quieter.
  std::fill(frame.begin(), frame.end(), int16_t{0});
  MixInto(frame.data(), half.data(), 1, gain);
  EXPECT_LT(frame[0], 16383);
  EXPECT_GT(frame[0], 15000);
}

TEST(SoundMixer, ChunkerCutsBlocksAndDropsWhatDoesNotFit) {
  AudioBlockChunker chunker(1764);
  std::vector<uint8_t> frame(4096);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 4; ++i) chunker.Add(frame.data(), 4096);  // the fourth would pass 12288
  EXPECT_EQ(chunker.Pending(), 12288);
  EXPECT_EQ(chunker.Take(2).size(), 2u * 1764);
  const std::vector<uint8_t> rest = chunker.Take(-1);
  EXPECT_EQ(rest.size(), 4u * 1764);
  EXPECT_EQ(rest[0], static_cast<uint8_t>(3528 % 4096));  // in arrival order
  EXPECT_EQ(chunker.Pending(), 12288 - 6 * 1764);
  EXPECT_TRUE(chunker.Take(-1).empty());
}

// The two switches against the preprocessor itself, as SpeexDSP reports its settings. The host's
// calls change nothing until the audio thread's next frame.
TEST(SoundMixer, DenoiseAndAgcSwitches) {
  struct Step {
    enum { kDenoise, kAgc } which;
    bool on;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool denoise, agc;
  };
  const Case cases[] = {
      {"agc on then off alone", {{Step::kAgc, true}, {Step::kAgc, false}}, false, false},
      {"agc alone also denoises", {{Step::kAgc, true}}, true, true},
      {"denoise survives agc going off",
       {{Step::kDenoise, true}, {Step::kAgc, true}, {Step::kAgc, false}},
       true,
       false},
      {"denoise off keeps denoising while agc is on",
       {{Step::kAgc, true}, {Step::kDenoise, false}},
       true,
       true},
      {"denoise on and off", {{Step::kDenoise, true}, {Step::kDenoise, false}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundMixer mixer;
    mixer.Begin(0);
    for (const Step& s : c.steps) {
      EXPECT_EQ(s.which == Step::kDenoise ? mixer.SetDenoise(s.on) : mixer.SetAGC(s.on), 0);
    }
    EXPECT_FALSE(mixer.Preprocessor().Denoising());
    EXPECT_FALSE(mixer.Preprocessor().AutomaticGain());
    while (mixer.Pass(0, nullptr) == 0) {
    }
    EXPECT_EQ(mixer.Preprocessor().Denoising(), c.denoise);
    EXPECT_EQ(mixer.Preprocessor().AutomaticGain(), c.agc);
  }
}

TEST(SoundMixer, FramesAreDueAndStampedBySampleCount) {
  Journal journal;
  FakeStreamer out(&journal, "", {});
  SoundMixer mixer;
  const uint64_t t0 = 1000;
  mixer.Begin(t0);
  // Nothing before a frame is due; every due frame exactly once.
  const uint64_t times[] = {1000, 1000, 1022, 1023, 1046, 1069, 1092, 1092};
  for (uint64_t t : times) mixer.Pass(t, &out);
  std::vector<int64_t> stamps;
  for (const Push& p : out.Pushes()) {
    EXPECT_EQ(p.size, kSoundFrameBytes);
    EXPECT_EQ(p.data, Frame(0));
    stamps.push_back(p.pts);
  }
  EXPECT_EQ(stamps, (std::vector<int64_t>{23, 46, 69, 92, 116}));
  EXPECT_EQ(mixer.Clock(), 116);
  EXPECT_EQ(mixer.Pass(1093, &out), t0 + 116);

  // A new run starts the clock afresh.
  mixer.Begin(50000);
  EXPECT_EQ(mixer.Clock(), 0);
  mixer.Pass(50000, &out);
  EXPECT_EQ(out.Pushes().back().pts, 23);
}

// Pictures read the audio clock at the instant of their grab, on a virtual clock: frames are due
// at 1000, 1023, 1046, 1069, 1092, 1116, 1139 ms and stamped 23, 46, 69, 92, 116, 139, 162.
TEST(SoundMixer, PicturesTakeTheClockOfTheirGrab) {
  struct Event {
    enum { kMix, kPicture } what;
    uint64_t at;
    int64_t want;  // the picture's stamp
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  constexpr auto kMix = Event::kMix;
  constexpr auto kPicture = Event::kPicture;
  const Case cases[] = {
      {"before the first frame the run starts at 0",
       {{kPicture, 999, 0}, {kPicture, 999, 1}, {kMix, 1000, 0}, {kPicture, 1000, 23}}},
      {"on time: the last frame's stamp plus the time since it was due",
       {{kMix, 1000, 0},
        {kPicture, 1010, 33},
        {kMix, 1023, 0},
        {kPicture, 1033, 56},
        {kMix, 1046, 0},
        {kMix, 1069, 0},
        {kPicture, 1076, 99},
        // Two grabs in one millisecond: the second a millisecond later.
        {kPicture, 1076, 100}}},
      {"a late mixer holds pictures at the next frame's stamp",
       {{kMix, 1000, 0},
        {kMix, 1023, 0},
        {kMix, 1046, 0},
        {kPicture, 1075, 92},  // frame 3 was due at 1069 and is not mixed yet
        {kMix, 1080, 0},
        {kPicture, 1081, 104}}},
      {"a paused mixer: pictures creep up a millisecond each, then follow again",
       {{kMix, 1000, 0},
        {kMix, 1023, 0},
        {kMix, 1046, 0},
        {kMix, 1069, 0},
        {kMix, 1092, 0},
        {kPicture, 1100, 124},
        {kPicture, 1120, 139},
        {kPicture, 1150, 140},
        {kPicture, 1180, 141},
        {kMix, 1200, 0},  // frame 5, due at 1116; the mixer catches up one frame a pass
        {kPicture, 1201, 162},
        {kMix, 1201, 0},
        {kPicture, 1202, 185}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundMixer mixer;
    mixer.ResetClock();
    mixer.Begin(1000);
    for (const Event& e : c.events) {
      if (e.what == kMix) {
        mixer.Pass(e.at, nullptr);
      } else {
        EXPECT_EQ(mixer.PictureStamp(e.at), e.want) << "picture at " << e.at;
      }
    }
  }

  // A new run starts its pictures afresh; a new round of frames alone does not.
  SoundMixer mixer;
  mixer.Begin(0);
  mixer.Pass(0, nullptr);
  EXPECT_EQ(mixer.PictureStamp(100), 46);
  mixer.Begin(500);
  EXPECT_EQ(mixer.PictureStamp(500), 47);
  mixer.ResetClock();
  mixer.Begin(900);
  EXPECT_EQ(mixer.PictureStamp(900), 0);
}

// A live run on a virtual millisecond clock: the microphone and the desktop sound capture their
// sound from instant 0 on in blocks, each delivered some time after its last sample; the mixer
// passes and the screen's pictures (one every kPictureMs, each showing the screen from the one
// before) come at their times. Each input's samples carry the millisecond they were captured in
// (2 + ms) on a channel of their own, so every sample of the mix tells when it was captured.
constexpr uint64_t kPictureMs = 33;

struct TimedInput {
  SoundMixer::Input input;
  int channel;
  uint64_t blockMs;                    // a multiple of 20: whole samples
  std::function<uint64_t(int)> delay;  // how long block k arrives after its last sample
  uint64_t fromMs = 0;                 // when its first sample is captured
  // Switched off at offAtMs (a multiple of blockMs from fromMs) for offForMs: the blocks captured
  // meanwhile never come, and the mixer is told as it is switched off.
  uint64_t offAtMs = 0;
  uint64_t offForMs = 0;
};

struct VirtualRun {
  std::vector<std::vector<int16_t>> frames;
  std::vector<int64_t> frameStamps;
  std::vector<uint64_t> shown;  // what each picture shows
  std::vector<int64_t> pictureStamps;
  // The capture instant (ms) of channel ch's first sample in frame k; -1 for silence.
  int64_t CapturedAt(size_t k, int ch) const {
    const int16_t v = frames[k][ch];
    return v > 0 ? v - 1 : -1;  // the limiter takes 1 off every value alone in the mix
  }
  // How far after its capture the sound of frame k goes out (a frame's stamp is where it begins).
  double Latency(size_t k, int ch) const {
    return static_cast<double>(frameStamps[k] - CapturedAt(k, ch));
  }
  // The frame that carries the sound stamped `stamp`; frames.size() when there is none.
  // The stamp the sound channel ch captured at `ms` got; -1 when no frame carries it.
  double SoundStamp(uint64_t ms, int ch) const {
    for (size_t k = 0; k + 1 < frames.size(); ++k) {
      const int64_t at = CapturedAt(k, ch);
      const auto shown = static_cast<int64_t>(ms);
      if (at >= 0 && at <= shown && CapturedAt(k + 1, ch) > shown) {
        return static_cast<double>(frameStamps[k]) + static_cast<double>(shown - at);
      }
    }
    return -1;
  }
  size_t FrameAt(int64_t stamp) const {
    const auto after = std::upper_bound(frameStamps.begin(), frameStamps.end(), stamp);
    if (after == frameStamps.begin() || after == frameStamps.end()) return frames.size();
    return static_cast<size_t>(after - frameStamps.begin()) - 1;
  }
};

VirtualRun RunLive(const std::vector<TimedInput>& inputs, uint64_t untilMs) {
  class Recorder : public FakeStreamer {
   public:
    Recorder(Journal* journal, VirtualRun* run) : FakeStreamer(journal, "", {}), run_(run) {}
    int PushAudio(const void* data, int size, int64_t pts) override {
      const auto* samples = static_cast<const int16_t*>(data);
      run_->frames.emplace_back(samples, samples + size / 2);
      run_->frameStamps.push_back(pts);
      return 0;
    }

   private:
    VirtualRun* run_;
  };
  VirtualRun run;
  Journal journal;
  Recorder out(&journal, &run);
  SoundMixer mixer;
  mixer.ResetClock();
  mixer.ResetInputs();
  std::vector<int> next(inputs.size(), 0);  // each input's next block
  std::vector<uint64_t> lastArrival(inputs.size(), 0);
  uint64_t nextPass = 0;
  mixer.Begin(0);
  for (uint64_t t = 0; t <= untilMs; ++t) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const TimedInput& in = inputs[i];
      const int samples = static_cast<int>(in.blockMs * kSoundRate / 1000);
      for (;;) {
        const int k = next[i];
        const uint64_t capturedFrom = in.fromMs + static_cast<uint64_t>(k) * in.blockMs;
        if (in.offForMs > 0 && capturedFrom >= in.offAtMs &&
            capturedFrom < in.offAtMs + in.offForMs) {
          if (t < in.offAtMs) break;
          if (capturedFrom == in.offAtMs) mixer.InputEnded(in.input);
          ++next[i];
          continue;
        }
        const uint64_t arrives = std::max(
            lastArrival[i], in.fromMs + (static_cast<uint64_t>(k) + 1) * in.blockMs + in.delay(k));
        if (arrives > t) break;
        std::vector<int16_t> block(static_cast<size_t>(samples) * kSoundChannels, 0);
        for (int j = 0; j < samples; ++j) {
          const int64_t sample = int64_t{k} * samples + j;
          block[static_cast<size_t>(j) * kSoundChannels + in.channel] =
              static_cast<int16_t>(2 + in.fromMs + sample * 1000 / kSoundRate);
        }
        mixer.Deliver(in.input, reinterpret_cast<const uint8_t*>(block.data()),
                      static_cast<int>(block.size() * 2), t);
        lastArrival[i] = arrives;
        ++next[i];
      }
    }
    while (nextPass <= t) nextPass = std::max(nextPass, mixer.Pass(t, &out));
    if (t >= kPictureMs && t % kPictureMs == 0) {
      run.shown.push_back(t - kPictureMs);
      run.pictureStamps.push_back(mixer.LivePictureStamp(t - kPictureMs));
    }
  }
  return run;
}

// Pictures are as evenly spaced as the screen was grabbed (but for short gaps as they meet their
// sound at the start, see AudioClock::kStartJumpMs), and, once settled, each lies within a
// picture's interval of its sound, whatever block size and timing the input delivers with; its
// sound is mixed whole from its first frame stamped wholeFromMs or later.
void ExpectEvenPicturesAndWholeSound(const VirtualRun& run, int channel, uint64_t settledMs,
                                     int64_t wholeFromMs = 0) {
  int64_t startGaps = 0;  // beyond the pictures' spacing
  for (size_t k = 1; k < run.pictureStamps.size(); ++k) {
    const int64_t gap = run.pictureStamps[k] - run.pictureStamps[k - 1];
    ASSERT_GE(gap, static_cast<int64_t>(kPictureMs / 2)) << "picture " << k;
    if (gap > static_cast<int64_t>(kPictureMs * 3 / 2) && run.shown[k] < AudioClock::kStartMs) {
      startGaps += gap - static_cast<int64_t>(kPictureMs);
      continue;
    }
    ASSERT_LE(gap, static_cast<int64_t>(kPictureMs * 3 / 2)) << "picture " << k;
  }
  EXPECT_LE(startGaps, static_cast<int64_t>(AudioClock::kStartJumpMs + kPictureMs));
  size_t checked = 0;
  for (size_t k = 0; k < run.pictureStamps.size(); ++k) {
    const size_t f = run.FrameAt(run.pictureStamps[k]);
    if (run.shown[k] < settledMs || f >= run.frames.size()) continue;
    const double off = static_cast<double>(run.pictureStamps[k]) -
                       static_cast<double>(run.shown[k]) - run.Latency(f, channel);
    ASSERT_LE(std::abs(off), static_cast<double>(kPictureMs)) << "picture " << k;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
  // From the first frame of the input's sound on, every frame carries the 23.2 ms after the last.
  size_t first = 0;
  while (first < run.frames.size() &&
         (run.CapturedAt(first, channel) < 0 || run.frameStamps[first] < wholeFromMs)) {
    ++first;
  }
  ASSERT_LT(first + 100, run.frames.size());
  for (size_t k = first + 1; k < run.frames.size(); ++k) {
    const double step =
        static_cast<double>(run.CapturedAt(k, channel) - run.CapturedAt(k - 1, channel));
    // The resampler's filter passes a steady level within 0.03 % whichever way its phase stands:
    // at the ramp's 20000 counts a frame's first sample may read 6 either way (and a frame lost
    // or taken twice still moves it by 23).
    ASSERT_NEAR(step, 1000.0 * kSamplesPerFrame / kSoundRate, 6.5) << "frame " << k;
  }
}

TEST(SoundMixer, ScreenPicturesStayEvenWhateverBlocksTheInputDeliversIn) {
  struct Case {
    const char* name;
    uint64_t blockMs;
    std::function<uint64_t(int)> delay;
    // By then the pictures have slid from the clock (before the input's first block) to the
    // stamps of its sound, a second or two later for the long blocks.
    uint64_t settledMs;
    // The desktop sound delivers too, in the blocks of two seconds of an idle sink's monitor:
    // too far behind to be waited for, so the pictures go with the microphone.
    bool idleDesktop = false;
  };
  const Case cases[] = {
      {"20 ms blocks, a few milliseconds late", 20, [](int k) { return (k * 7) % 5; }, 1000},
      {"blocks of a second, up to 60 ms late", 1000, [](int k) { return (k * 37) % 60; }, 5000},
      {"blocks of two seconds, up to 40 ms late", 2000, [](int k) { return (k * 29) % 40; }, 9000},
      {"20 ms blocks beside an idle desktop", 20, [](int k) { return (k * 7) % 5; }, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TimedInput> inputs = {{SoundMixer::kMicrophone, 0, c.blockMs, c.delay}};
    if (c.idleDesktop) inputs.push_back({SoundMixer::kDesktop, 1, 2000, [](int) { return 5; }});
    const VirtualRun run = RunLive(inputs, 20000);
    ExpectEvenPicturesAndWholeSound(run, 0, c.settledMs);
  }
}

// The run's first pictures already take the stamps of their sound: from the microphone's first
// block on, before it is mixed; when that block comes only after the first pictures (a device
// that starts late), the first pictures after it take their sound's stamps at once, leaving a
// short gap behind; and so do the pictures after the desktop sound joins the microphone a second
// or so in, further from its capture, when the microphone's sound is delayed to meet it.
TEST(SoundMixer, TheRunsFirstPicturesGoWithTheirSound) {
  struct Case {
    const char* name;
    std::vector<TimedInput> inputs;
    uint64_t firstBlockAtMs;  // when the microphone's first block arrives
  };
  const auto prompt = [](int) -> uint64_t { return 3; };
  const Case cases[] = {
      {"blocks from the start", {{SoundMixer::kMicrophone, 0, 20, prompt}}, 23},
      {"the first block 200 ms late",
       {{SoundMixer::kMicrophone, 0, 20, [](int k) -> uint64_t { return k == 0 ? 200 : 3; }}},
       220},
      {"the desktop sound joins 1.2 s in",
       {{SoundMixer::kMicrophone, 0, 20, prompt},
        {SoundMixer::kDesktop, 1, 20, [](int) -> uint64_t { return 40; }, 1200}},
       23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VirtualRun run = RunLive(c.inputs, 3000);
    int64_t gaps = 0;  // beyond the pictures' spacing
    size_t checked = 0;
    for (size_t k = 0; k < run.pictureStamps.size(); ++k) {
      const int64_t gap = k > 0 ? run.pictureStamps[k] - run.pictureStamps[k - 1] : 0;
      if (gap > static_cast<int64_t>(kPictureMs * 3 / 2)) gaps += gap - int64_t{kPictureMs};
      // Pictures taken once the first block was there (a picture of instant t is taken at
      // t + kPictureMs), where the microphone is heard (not while it waits for the desktop sound).
      const size_t f = run.FrameAt(run.pictureStamps[k]);
      if (run.shown[k] + kPictureMs < c.firstBlockAtMs || f >= run.frames.size() ||
          run.CapturedAt(f, 0) < 0) {
        continue;
      }
      const double off = static_cast<double>(run.pictureStamps[k]) -
                         static_cast<double>(run.shown[k]) - run.Latency(f, 0);
      EXPECT_LE(std::abs(off), static_cast<double>(kPictureMs)) << "picture " << k;
      ++checked;
    }
    EXPECT_LE(gaps, static_cast<int64_t>(AudioClock::kStartJumpMs + kPictureMs));
    EXPECT_GT(checked, 70u);
  }
}

// A minute of a microphone beside the desktop sound of an idle speaker (two seconds at a time,
// two seconds behind): too far apart to align, which the log says once, not with every frame.
TEST(SoundMixer, InputsTooFarApartAreSaidOnce) {
  // A log of this process's own, unless an earlier test of it opened one already (then the lines
  // before are its own too): tests run side by side would otherwise share a file.
  static testsupport::TempDir logs;
  setenv("STREAMCORE_LOG_DIR", logs.path().c_str(), 0);
  const auto logLines = [] {
    const std::string text = testsupport::ReadFile(LogWriter::CurrentPath());
    return std::count(text.begin(), text.end(), '\n');
  };
  SC_LOG_INFO("SoundMixerTest", "%s", "a minute too far apart");  // the log file is open
  const auto before = logLines();
  RunLive({{SoundMixer::kMicrophone, 0, 20, [](int k) { return static_cast<uint64_t>(k * 7 % 5); }},
           {SoundMixer::kDesktop, 1, 2000, [](int) { return 5; }}},
          60000);
  const std::string text = testsupport::ReadFile(LogWriter::CurrentPath());
  EXPECT_NE(text.find("too far to align"), std::string::npos);
  // Each input starting, the inputs apart, and the end of it when the run is over.
  EXPECT_LE(logLines() - before, 4);
}

// The desktop sound's ring keeps a longer margin than the microphone's, and either input may
// hand over its sound in longer blocks: the one whose sound of an instant comes sooner is delayed
// to meet the other, so sound of one instant from both is mixed together, and the pictures go
// with both. (What an input adds after a block is complete, the same for every block, no one can
// tell from its arrivals: both inputs hand over their blocks equally soon here.)
TEST(SoundMixer, MicrophoneAndDesktopSoundOfOneInstantAreMixedTogether) {
  struct Case {
    const char* name;
    uint64_t micBlockMs, desktopBlockMs;
  };
  const Case cases[] = {
      {"blocks of 20 ms both", 20, 20},
      {"the desktop sound in blocks of 100 ms", 20, 100},
      {"a microphone in blocks of a second", 1000, 20},
  };
  constexpr uint64_t kHandedOverAfterMs = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VirtualRun run = RunLive(
        {{SoundMixer::kMicrophone, 0, c.micBlockMs, [](int) { return kHandedOverAfterMs; }},
         {SoundMixer::kDesktop, 1, c.desktopBlockMs, [](int) { return kHandedOverAfterMs; }}},
        12000);
    size_t together = 0;
    for (size_t k = 0; k < run.frames.size(); ++k) {
      if (run.frameStamps[k] < 5000) continue;
      for (int j = 0; j < kSamplesPerFrame; j += 64) {
        const int16_t mic = run.frames[k][j * 2], desktop = run.frames[k][j * 2 + 1];
        ASSERT_GT(mic, 0) << "frame " << k;
        ASSERT_GT(desktop, 0) << "frame " << k;
        // Each carries the millisecond it was captured in: at most a millisecond apart.
        ASSERT_LE(std::abs(mic - desktop), 1) << "frame " << k << " sample " << j;
        ++together;
      }
    }
    EXPECT_GT(together, 4000u);
    ExpectEvenPicturesAndWholeSound(run, 0, 5000, 5000);
    ExpectEvenPicturesAndWholeSound(run, 1, 5000, 5000);
  }
}

// The desktop sound switched on while the microphone is mixed joins it where the microphone's
// sound of the same instant goes: the microphone is not touched (no gap), and from then on the two
// are mixed together.
TEST(SoundMixer, ADesktopSoundSwitchedOnLaterJoinsTheMicrophoneWhereItIs) {
  const VirtualRun run = RunLive({{SoundMixer::kMicrophone, 0, 20, [](int) { return 3; }},
                                  {SoundMixer::kDesktop, 1, 20, [](int) { return 3; }, 5000}},
                                 9000);
  int gaps = 0;
  bool sounding = false;
  for (size_t k = 0; k < run.frames.size(); ++k) {
    const bool mic = run.frames[k][0] > 0;
    gaps += sounding && !mic ? 1 : 0;
    sounding = mic;
    if (run.frameStamps[k] < 6000) continue;
    const int16_t desktop = run.frames[k][1];
    ASSERT_GT(desktop, 0) << "frame " << k;
    ASSERT_LE(std::abs(run.frames[k][0] - desktop), 1) << "frame " << k;
  }
  EXPECT_EQ(gaps, 0);
}

// The only input switched off for a while and on again comes back where it was, and so do the
// pictures that follow it: every picture of the screen as it was once the input is back meets its
// sound, the first ones too.
TEST(SoundMixer, PicturesMeetTheirSoundWhenTheOnlyInputComesBack) {
  struct Case {
    const char* name;
    SoundMixer::Input input;
    uint64_t offForMs;
  };
  const Case cases[] = {
      {"the desktop sound off 1 s", SoundMixer::kDesktop, 1000},
      {"the desktop sound off 300 ms", SoundMixer::kDesktop, 300},
      {"the microphone off 5 s", SoundMixer::kMicrophone, 5000},
  };
  constexpr uint64_t kOffAtMs = 6000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VirtualRun run = RunLive(
        {{c.input, 0, 20, [](int k) -> uint64_t { return k * 7 % 5; }, 0, kOffAtMs, c.offForMs}},
        kOffAtMs + c.offForMs + 4000);
    size_t checked = 0;
    for (size_t k = 1; k < run.pictureStamps.size(); ++k) {
      ASSERT_GE(run.pictureStamps[k] - run.pictureStamps[k - 1], int64_t{kPictureMs / 2})
          << "picture " << k;
      if (run.shown[k] < kOffAtMs + c.offForMs) continue;
      const double sound = run.SoundStamp(run.shown[k], 0);
      if (sound < 0) continue;
      EXPECT_LE(std::abs(static_cast<double>(run.pictureStamps[k]) - sound),
                static_cast<double>(kPictureMs))
          << "picture " << k << " of " << run.shown[k] << " ms";
      ++checked;
    }
    EXPECT_GT(checked, 100u);
  }
}

TEST(SoundMixer, ScreenPicturesTakeTheStampTheirSoundWillGet) {
  const std::vector<uint8_t> sound = Frame(100);
  SoundMixer mixer;
  mixer.ResetClock();
  mixer.Begin(1000);
  // Without a live input a picture takes the mixer's clock, as any other picture does.
  EXPECT_EQ(mixer.LivePictureStamp(1000), 0);
  mixer.ResetClock();
  // Three frames of the microphone arrive at once: the sound captured at 1000 lies 69.7 ms of
  // sound into the ring. A pass of margin, then the ring gives its first frame (stamped 46).
  for (int i = 0; i < 3; ++i) {
    mixer.Deliver(SoundMixer::kMicrophone, sound.data(), kSoundFrameBytes, 1000);
  }
  mixer.Pass(1000, nullptr);
  mixer.Pass(1023, nullptr);
  // The sound captured at 1023 lies 92.7 ms into the ring, 69.4 ms beyond its next frame's start,
  // which is stamped 69.
  EXPECT_EQ(mixer.LivePictureStamp(1023), 69 + 69);
  // Stamps rise however the pictures come.
  EXPECT_EQ(mixer.LivePictureStamp(1013), 69 + 69 + 1);
}

// A media file's picture takes the stamp of its sound of the same instant, wherever that lies in
// the file's ring; through a gap in the sound it keeps the file's spacing, and one after a jump
// in the file's time with no sound of its own takes the mixer's clock, still rising.
TEST(SoundMixer, AMediaFilesPicturesTakeTheStampOfTheirSound) {
  const std::vector<uint8_t> sound = Frame(100);
  SoundMixer mixer;
  mixer.ResetClock();
  mixer.Begin(1000);
  // Two frames of the file's sound; nothing mixed yet: the next frame, stamped 23, starts the
  // ring.
  mixer.Deliver(SoundMixer::kMediaFile, sound.data(), kSoundFrameBytes, 1000);
  mixer.Deliver(SoundMixer::kMediaFile, sound.data(), kSoundFrameBytes, 1000);
  EXPECT_EQ(mixer.FilePictureStamp(1000, 0, 0), 23);
  // Handed over late or early, a picture 40 ms further into the sound is 40 ms later.
  EXPECT_EQ(mixer.FilePictureStamp(990, 40, 40 * kSoundBytesPerMs), 63);
  EXPECT_EQ(mixer.FilePictureStamp(1100, 80, -1), 103);
  EXPECT_EQ(mixer.FilePictureStamp(1100, 5000, -1), 104);
}

// A media file held up while it plays (its delivery thread kept from a core on a busy machine)
// goes on later by the hold-up, its pictures with its sound, as over a short pause: the mixer does
// not wait for the file (a paused file, or one whose sound has a gap, never holds up the live
// inputs), so the frames go out on time, without the file's sound while its ring is dry; and the
// picture of each sound is stamped where that sound goes out, before the hold-up and after it.
TEST(SoundMixer, AMediaFileHeldUpGoesOnLaterWithItsPictures) {
  constexpr int64_t kHeldUpMs = 200;
  constexpr int kBlocks = 40;
  constexpr int kHeldUpAfter = 15;  // the blocks handed over before the hold-up
  Journal journal;
  FakeStreamer out(&journal, "", {});
  SoundMixer mixer;
  mixer.ResetClock();
  mixer.Begin(0);
  const std::vector<uint8_t> film = Frame(3000);
  // The file hands over a frame of sound when it is due, from the hold-up on that much later, and
  // with it the picture of the same instant.
  std::vector<int64_t> pictureStamps;
  for (uint64_t now = 0; now <= static_cast<uint64_t>(FrameDueMs(kBlocks + 4) + kHeldUpMs); ++now) {
    const int j = static_cast<int>(pictureStamps.size());
    const int64_t handedAt = FrameDueMs(j) + (j >= kHeldUpAfter ? kHeldUpMs : 0);
    if (j < kBlocks && handedAt <= static_cast<int64_t>(now)) {
      const double position = static_cast<double>(mixer.Ring(SoundMixer::kMediaFile).Stored());
      mixer.Deliver(SoundMixer::kMediaFile, film.data(), kSoundFrameBytes, now);
      pictureStamps.push_back(mixer.FilePictureStamp(now, FrameDueMs(j), position));
    }
    while (mixer.Pass(now, &out) <= now) {
    }
    // Nothing waits for the file: every frame goes out when it is due.
    size_t due = 0;
    while (FrameDueMs(static_cast<int64_t>(due)) <= static_cast<int64_t>(now)) ++due;
    ASSERT_EQ(out.Pushes().size(), due) << now;
  }
  // The file's blocks go out in order, each in a frame of its own: the n-th frame with the file's
  // sound holds its n-th block. Between the hold-up's last block and the next, silence as long as
  // the hold-up and no longer than that and the ring's margin again.
  std::vector<int64_t> soundStamps;
  int silent = 0;
  for (const Push& push : out.Pushes()) {
    const bool sound = SampleAt(push, 0) != 0;
    if (sound) soundStamps.push_back(push.pts);
    if (!sound && soundStamps.size() == static_cast<size_t>(kHeldUpAfter)) ++silent;
  }
  ASSERT_EQ(soundStamps.size(), static_cast<size_t>(kBlocks));
  EXPECT_GE(silent * kSamplesPerFrame * 1000 / kSoundRate, kHeldUpMs - 23);
  EXPECT_LE(silent, (kHeldUpMs * kSoundRate / 1000 / kSamplesPerFrame) +
                        AudioRingBuffer::kMarginFrames + 2);
  // The first block of a run (the start, and after the hold-up) is placed by the bytes its ring
  // lacks for its margin, not by the passes the margin also waits: its picture may go up to a
  // frame before its sound. Every later one goes with its sound.
  for (int j = 0; j < kBlocks; ++j) {
    SCOPED_TRACE(j);
    if (j == 0 || j == kHeldUpAfter) {
      EXPECT_LE(pictureStamps[j], soundStamps[j]);
      EXPECT_GE(pictureStamps[j], soundStamps[j] - 24);
    } else {
      EXPECT_NEAR(pictureStamps[j], soundStamps[j], 1);
    }
  }
}

TEST(SoundMixer, OneHourMatchesTheSampleCount) {
  // Only the stamps are kept: an hour of sound is 600 MB.
  class StampRecorder : public FakeStreamer {
   public:
    using FakeStreamer::FakeStreamer;
    int PushAudio(const void*, int, int64_t pts) override {
      stamps.push_back(pts);
      return 0;
    }
    std::vector<int64_t> stamps;
  };
  Journal journal;
  StampRecorder out(&journal, "", {});
  SoundMixer mixer;
  const uint64_t t0 = 77;
  const uint64_t hour = 3600000;
  mixer.Begin(t0);
  std::vector<uint64_t> passTimes;
  for (uint64_t t = t0; t <= t0 + hour;) {
    const size_t before = out.stamps.size();
    const uint64_t next = mixer.Pass(t, &out);
    if (out.stamps.size() > before) passTimes.push_back(t);
    t = next;
  }
  const int64_t frames = static_cast<int64_t>(out.stamps.size());
  // Frame k is due at k * 1024 / 44.1 ms: 155040 frames start within the hour.
  ASSERT_EQ(frames, 155040);
  for (int64_t k = 0; k < frames; ++k) {
    const double start = static_cast<double>(k) * 1024 * 1000 / 44100;
    const double end = static_cast<double>(k + 1) * 1024 * 1000 / 44100;
    ASSERT_LT(std::abs(static_cast<double>(passTimes[k] - t0) - start), 1.0) << k;
    ASSERT_LT(std::abs(static_cast<double>(out.stamps[k]) - end), 1.0) << k;
  }
  // The sound handed out spans its stamps to the millisecond: no drift against the pictures.
  const int64_t samples = frames * kSamplesPerFrame;
  EXPECT_EQ(out.stamps.back(), samples * 1000 / 44100);
  EXPECT_GE(out.stamps.back(), 3600000);
}

TEST(SoundMixer, InputsMixInWholeFramesAfterAMargin) {
  Journal journal;
  FakeStreamer out(&journal, "", {});
  SoundMixer mixer;
  mixer.Begin(0);
  const std::vector<uint8_t> mic = Frame(1000), desktop = Frame(2000), media = Frame(3000);
  AudioRingBuffer& micRing = mixer.Ring(SoundMixer::kMicrophone);
  AudioRingBuffer& desktopRing = mixer.Ring(SoundMixer::kDesktop);
  AudioRingBuffer& mediaRing = mixer.Ring(SoundMixer::kMediaFile);
  desktopRing.SetMarginFrames(AudioRingBuffer::kMarginFrames);  // its own margin: next test
  // An input is mixed once it holds two whole frames and has held sound for two passes: sound
  // that has just arrived waits a pass, however much of it there is. Nothing is lost.
  for (int i = 0; i < 2; ++i) desktopRing.Write(desktop.data(), kSoundFrameBytes);
  mediaRing.Write(media.data(), kSoundFrameBytes);
  micRing.Write(mic.data(), kSoundFrameBytes - 2);
  mixer.Pass(0, &out);
  micRing.Write(mic.data(), 2);
  mixer.SetVolume(50);
  mixer.Pass(23, &out);  // the desktop sound has waited; the media file holds only one frame
  micRing.Write(mic.data(), kSoundFrameBytes);
  mediaRing.Write(media.data(), kSoundFrameBytes);
  mixer.SetVolume(100);
  mixer.Pass(46, &out);  // all three
  // The desktop ring runs dry as its capture is switched off: it is not waited for.
  mixer.InputEnded(SoundMixer::kDesktop);
  mixer.Pass(69, &out);
  // The media file runs dry: it is not waited for either, and waits for its margin again.
  mixer.InputEnded(SoundMixer::kMicrophone);
  mixer.Pass(92, &out);
  mediaRing.Write(media.data(), kSoundFrameBytes);
  mixer.Pass(116, &out);
  const std::vector<Push> pushes = out.Pushes();
  ASSERT_EQ(pushes.size(), 6u);
  EXPECT_EQ(SampleAt(pushes[0], 0), 0);
  // Each input passes the limiter, which scales by 32767/32768: the desktop alone is 1999, at
  // volume 50 half of it; microphone, desktop and media file together 999, 2998, 5997.
  EXPECT_EQ(SampleAt(pushes[1], 0), 1999 / 2);
  EXPECT_EQ(SampleAt(pushes[1], 2047), 1999 / 2);
  EXPECT_EQ(SampleAt(pushes[2], 0), 5997);
  // Microphone 999, then the media file: (3000 + 999) * 32767 / 32768.
  EXPECT_EQ(SampleAt(pushes[3], 0), 3998);
  EXPECT_EQ(SampleAt(pushes[4], 0), 0);
  EXPECT_EQ(SampleAt(pushes[5], 0), 0);
  EXPECT_EQ(mediaRing.Available(), kSoundFrameBytes);
  EXPECT_EQ(micRing.Available() + desktopRing.Available(), 0);

  // A new run starts with empty rings.
  micRing.Write(mic.data(), kSoundFrameBytes);
  mixer.ResetInputs();
  EXPECT_EQ(mediaRing.Available() + micRing.Available(), 0);
}

// A device input that delivers steady sound in blocks, one of them late, on a virtual clock: the
// frame waits for it and every frame carries its sound; once it is there, the frames due meanwhile
// follow at once and the frames after stay due where they were, so no delay stays behind for any
// input (the same lateness is waited for again). One that stops is waited for only so long.
TEST(SoundMixer, ALateInputIsWaitedForAndNoDelayStaysBehind) {
  for (SoundMixer::Input input : {SoundMixer::kMicrophone, SoundMixer::kDesktop}) {
    SCOPED_TRACE(input);
    Journal journal;
    FakeStreamer out(&journal, "", {});
    SoundMixer mixer;
    AudioRingBuffer& ring = mixer.Ring(input);
    ring.SetMarginFrames(AudioRingBuffer::kMarginFrames);
    const std::vector<uint8_t> tone = Frame(1000);
    auto deliver = [&](int frames) {
      for (int i = 0; i < frames; ++i) ring.Write(tone.data(), kSoundFrameBytes);
    };
    // The virtual clock: Pass at every instant it asks for, up to `until`.
    uint64_t now = 0;
    auto runUntil = [&](uint64_t until) {
      while (now <= until) now = std::max(now, mixer.Pass(now, &out));
    };
    mixer.Begin(0);
    deliver(3);
    runUntil(FrameDueMs(3));  // a pass of margin, then frames 1 to 3; the ring is dry
    ASSERT_EQ(out.Pushes().size(), 4u);
    EXPECT_TRUE(ring.Late(kSoundFrameBytes));
    for (int late : {4, 8}) {
      // Frame `late` is due at FrameDueMs(late); its sound comes 30 ms late: nothing goes out
      // meanwhile. Then that frame goes out, and the next one, due meanwhile, at once.
      runUntil(FrameDueMs(late) + 29);
      EXPECT_EQ(out.Pushes().size(), static_cast<size_t>(late));
      EXPECT_EQ(mixer.Clock(), FrameStampMs(late - 1));
      deliver(4);
      now = FrameDueMs(late) + 30;
      EXPECT_EQ(mixer.Pass(now, &out), FrameDueMs(late + 1));
      EXPECT_EQ(mixer.Pass(now, &out), FrameDueMs(late + 2));
      EXPECT_EQ(mixer.HeldSamples(input), 2 * kSamplesPerFrame);
    }
    runUntil(FrameDueMs(11));
    std::vector<Push> pushes = out.Pushes();
    ASSERT_EQ(pushes.size(), 12u);
    for (size_t k = 1; k < pushes.size(); ++k) {
      EXPECT_EQ(pushes[k].pts, FrameStampMs(static_cast<int64_t>(k))) << k;
      EXPECT_EQ(SampleAt(pushes[k], 0), 999) << k;
    }

    // The input stops: frame 12 waits kMostWaitMs, then goes out silent, and the frame due
    // meanwhile follows at once.
    runUntil(FrameDueMs(12) + SoundMixer::kMostWaitMs - 1);
    EXPECT_EQ(out.Pushes().size(), 12u);
    while (out.Pushes().size() < 13) now = std::max(now, mixer.Pass(now, &out));
    EXPECT_EQ(now, FrameDueMs(12) + SoundMixer::kMostWaitMs);
    EXPECT_EQ(mixer.Pass(now, &out), FrameDueMs(14));  // frame 13 was due meanwhile
    EXPECT_FALSE(ring.Late(kSoundFrameBytes));
    pushes = out.Pushes();
    EXPECT_EQ(SampleAt(pushes.back(), 0), 0);
  }
}

// An audio thread held up itself (a busy machine) as it waits for a late input counts only what it
// was awake for as waiting: it does not give the input up for its own delay. Whether the sound came
// while it slept or comes a little after it wakes, the frame goes out with it, and the frames due
// meanwhile follow at once.
TEST(SoundMixer, AnAudioThreadHeldUpDuringAWaitDoesNotGiveTheInputUp) {
  for (uint64_t arrivesAfterWaking : {0, 10}) {
    SCOPED_TRACE(arrivesAfterWaking);
    Journal journal;
    FakeStreamer out(&journal, "", {});
    SoundMixer mixer;
    AudioRingBuffer& ring = mixer.Ring(SoundMixer::kMicrophone);
    const std::vector<uint8_t> tone = Frame(1000);
    auto deliver = [&](int frames) {
      for (int i = 0; i < frames; ++i) ring.Write(tone.data(), kSoundFrameBytes);
    };
    uint64_t now = 0;
    mixer.Begin(0);
    deliver(3);
    while (now <= static_cast<uint64_t>(FrameDueMs(3))) {
      now = std::max(now, mixer.Pass(now, &out));
    }
    // Frame 4 waits for the microphone; the thread then sleeps 465 ms.
    EXPECT_EQ(mixer.Pass(static_cast<uint64_t>(FrameDueMs(4)), &out), FrameDueMs(4) + 1);
    now = static_cast<uint64_t>(FrameDueMs(4)) + 465;
    const size_t before = out.Pushes().size();
    if (arrivesAfterWaking > 0) {
      for (uint64_t woke = now; now < woke + arrivesAfterWaking; ++now) {
        EXPECT_EQ(mixer.Pass(now, &out), now + SoundMixer::kLateRetryMs);
      }
    }
    deliver(30);
    EXPECT_EQ(mixer.Pass(now, &out), FrameDueMs(5));
    ASSERT_EQ(out.Pushes().size(), before + 1);
    EXPECT_EQ(SampleAt(out.Pushes().back(), 0), 999);
    EXPECT_EQ(mixer.Pass(now, &out), FrameDueMs(6));
  }
}

// The media file is not waited for, and loses nothing while the mixer waits for a late microphone:
// what it delivered meanwhile goes out after, in order (its pictures go by their sound's place).
TEST(SoundMixer, WhileAnInputIsWaitedForTheMediaFileLosesNothing) {
  Journal journal;
  FakeStreamer out(&journal, "", {});
  SoundMixer mixer;
  AudioRingBuffer& mic = mixer.Ring(SoundMixer::kMicrophone);
  AudioRingBuffer& media = mixer.Ring(SoundMixer::kMediaFile);
  const std::vector<uint8_t> voice = Frame(1000), film = Frame(3000);
  uint64_t now = 0;
  auto runUntil = [&](uint64_t until) {
    while (now <= until) now = std::max(now, mixer.Pass(now, &out));
  };
  mixer.Begin(0);
  for (int i = 0; i < 3; ++i) {
    mic.Write(voice.data(), kSoundFrameBytes);
    media.Write(film.data(), kSoundFrameBytes);
  }
  runUntil(FrameDueMs(3));  // both rings run dry with frame 3
  // The microphone comes 30 ms late; the file meanwhile delivers those 30 ms, then frame 4's.
  runUntil(FrameDueMs(4) + 29);
  const std::vector<int16_t> waited(30 * kSoundRate / 1000 * kSoundChannels, 7000);
  const int waitedBytes = static_cast<int>(waited.size() * 2);
  media.Write(reinterpret_cast<const uint8_t*>(waited.data()), waitedBytes);
  media.Write(film.data(), kSoundFrameBytes);
  mic.Write(voice.data(), kSoundFrameBytes);
  runUntil(FrameDueMs(4) + 30);
  const std::vector<Push> pushes = out.Pushes();
  ASSERT_EQ(pushes.size(), 5u);
  // The microphone (999 through the limiter), then the file's sound of the wait on top.
  EXPECT_EQ(SampleAt(pushes[4], 0), static_cast<int16_t>((999 + 7000) * 32767.0f / 32768.0f));
  EXPECT_EQ(media.Available(), waitedBytes);
}

// The streamer of a Stop under way: the input's source still runs, and its thread delivers the
// next part of its sound while the frames go out (each push gives it that moment).
class DeliveringStreamer : public FakeStreamer {
 public:
  explicit DeliveringStreamer(Journal* journal) : FakeStreamer(journal, "", {}) {}
  std::function<void()> onPush;
  int PushAudio(const void* data, int size, int64_t pts) override {
    const int result = FakeStreamer::PushAudio(data, size, pts);
    if (onPush) onPush();
    return result;
  }
};

// Stop mixes what the rings hold while a source hands over its next block in 20 ms parts (a
// sound server's two-second block, cut up by the capture), a little slower than the frames go
// out: the sound goes out whole, sample after sample with no silence between, and ends where the
// ring is short of a frame.
TEST(SoundMixer, StopMixesTheRingsSoundWithoutAHoleWhileTheSourceStillDelivers) {
  constexpr int kPartSamples = 882;
  for (SoundMixer::Input input :
       {SoundMixer::kMicrophone, SoundMixer::kDesktop, SoundMixer::kMediaFile}) {
    SCOPED_TRACE(input);
    Journal journal;
    DeliveringStreamer out(&journal);
    SoundMixer mixer;
    AudioRingBuffer& ring = mixer.Ring(input);
    ring.SetMarginFrames(AudioRingBuffer::kMarginFrames);
    // Sample k of the sound is 2 + k (both channels); the limiter makes it 1 + k, never silence.
    int next = 0;
    auto deliver = [&](int samples) {
      std::vector<int16_t> part;
      for (int k = 0; k < samples; ++k, ++next) part.insert(part.end(), 2, int16_t(2 + next));
      ring.Write(reinterpret_cast<const uint8_t*>(part.data()), samples * kSoundSampleBytes);
    };
    mixer.Begin(0);
    deliver(5 * kPartSamples / 2);
    uint64_t now = 0;
    while (ring.Available() >= kSoundFrameBytes) now = std::max(now + 1, mixer.Pass(now, &out));
    // Stop: less than a frame is left, two more parts have arrived, and another comes after every
    // frame.
    deliver(2 * kPartSamples);
    out.onPush = [&] { deliver(kPartSamples); };
    const int frames = mixer.Drain(FrameStampMs(1000), &out);
    out.onPush = nullptr;

    std::vector<int16_t> sound;
    for (const Push& push : out.Pushes()) {
      for (int i = 0; i < kSamplesPerFrame; ++i) sound.push_back(SampleAt(push, 2 * i));
    }
    sound.erase(sound.begin(),
                std::find_if(sound.begin(), sound.end(), [](int16_t x) { return x != 0; }));
    ASSERT_FALSE(sound.empty());
    for (size_t k = 0; k < sound.size(); ++k) {
      ASSERT_EQ(sound[k], static_cast<int>(k) + 1) << "sample " << k;
    }
    EXPECT_GT(frames, 2);
    EXPECT_LT(ring.Available(), kSoundFrameBytes);
    EXPECT_EQ(ring.Available() + static_cast<int>(sound.size()) * kSoundSampleBytes,
              next * kSoundSampleBytes);
  }
}

TEST(SoundMixer, TheDesktopSoundKeepsALongerMargin) {
  Journal journal;
  FakeStreamer out(&journal, "", {});
  SoundMixer mixer;
  mixer.Begin(0);
  const std::vector<uint8_t> desktop = Frame(2000);
  AudioRingBuffer& ring = mixer.Ring(SoundMixer::kDesktop);
  // Steady sound, a frame a pass: the first is mixed once the ring has held the desktop's
  // margin of frames for as many passes, and from then on that many less one stay in hand.
  const int margin = SoundMixer::kDesktopMarginFrames;
  for (int i = 0; i < margin; ++i) {
    ring.Write(desktop.data(), kSoundFrameBytes);
    mixer.Pass(static_cast<uint64_t>(FrameDueMs(i)), &out);
  }
  const std::vector<Push> pushes = out.Pushes();
  ASSERT_EQ(pushes.size(), static_cast<size_t>(margin));
  EXPECT_EQ(SampleAt(pushes[margin - 2], 0), 0);
  EXPECT_EQ(SampleAt(pushes[margin - 1], 0), 1999);
  EXPECT_EQ(ring.Available(), (margin - 1) * kSoundFrameBytes);
}

TEST(SoundMixer, DenoisingWaitsForAWholeProcessedFrame) {
  Journal journal;
  FakeStreamer out(&journal, "", {});
  SoundMixer mixer;
  mixer.SetDenoise(true);
  mixer.Begin(0);
  const std::vector<uint8_t> tone = Frame(500);
  for (int i = 0; i < 3; ++i)
    mixer.Ring(SoundMixer::kMicrophone).Write(tone.data(), kSoundFrameBytes);
  // Two 1764-byte blocks are not a frame yet: the pass asks to be run again at once, and that
  // pass (reading the rings again, now that the sound has waited a pass) delivers the first
  // frame, stamped as the first.
  EXPECT_EQ(mixer.Pass(0, &out), 0u);
  EXPECT_TRUE(out.Pushes().empty());
  EXPECT_EQ(mixer.Pass(0, &out), 23u);
  ASSERT_EQ(out.Pushes().size(), 1u);
  EXPECT_EQ(out.Pushes()[0].pts, 23);
  EXPECT_EQ(mixer.Ring(SoundMixer::kMicrophone).Available(), 2 * kSoundFrameBytes);
}

}  // namespace
