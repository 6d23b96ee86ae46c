// Going live with a microphone for a minute: the desktop of a private X display and the sine
// source of a private PulseAudio daemon, published to a private RTMP server. The recording's sound
// is decoded and read sample by sample; its time stamps are set against the pictures'.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/IVornManager.h"
#include "tests/engine/GoLiveKit.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono;

// The daemon's sine source, by the name the device list gives it, and its tone.
constexpr wchar_t kMicName[] = L"Sine source at 440 Hz";
constexpr double kToneHz = 440.0;
constexpr int kRate = 44100;
constexpr double kSoundFrameSeconds = 1024.0 / kRate;  // one AAC frame

constexpr auto kLive = seconds(60);
constexpr int kFps = 30;
constexpr RECT kArea{100, 120, 420, 360};
// The microphone opens once publishing has begun and its first sound waits for the mixer's
// margin; the screen capture sets itself up: the tone and the first picture may come this late.
constexpr double kOnsetWithinSeconds = 0.5;
// The longest stretch of near silence the tone may show, and what counts as near silence: a
// sine of amplitude A stays below A/20 for about 15 microseconds around each zero crossing.
constexpr double kLongestQuietSeconds = 0.005;
constexpr int kQuietShare = 20;
// Windows for the tone's frequency, and how far it may stray (AAC keeps a pure tone's pitch).
constexpr int kWindowSamples = kRate / 10;
constexpr double kFrequencyTolerance = 0.01;
constexpr double kDurationTolerance = 0.05;

// A presenter's screen that keeps changing: a window over the whole capture area takes a new
// colour every few milliseconds, so every grab differs from the last and pictures come at the
// full rate. (A still screen is grabbed less often, and its last picture could then end a tenth
// of a second away from the sound whatever the engine does.)
class ChangingScreen {
 public:
  ChangingScreen(testsupport::X11Scene& scene, const RECT& area)
      : scene_(scene), window_(scene.CreateWindow(area, 0)), thread_([this] { Loop(); }) {}
  ~ChangingScreen() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Loop() {
    for (uint32_t i = 0; !stop_; ++i) {
      const uint32_t v = (i * 8) & 0xff;
      scene_.Fill(window_, v << 16 | (255 - v) << 8 | 0x80);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  testsupport::X11Scene& scene_;
  const uint32_t window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is set
};

// The recording's left channel, decoded to 16-bit samples at 44100 Hz.
std::vector<int16_t> LeftChannel(const std::string& flv, const std::string& dir) {
  const std::string raw = dir + "/sound.raw";
  int code = -1;
  testsupport::RunCommand(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", flv, "-map", "0:a:0", "-f", "s16le",
       "-acodec", "pcm_s16le", "-ac", "2", "-ar", std::to_string(kRate), raw},
      &code);
  if (code != 0) return {};
  const std::string bytes = testsupport::ReadFile(raw);
  std::vector<int16_t> left(bytes.size() / 4);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[i * 4]) |
                                   static_cast<uint8_t>(bytes[i * 4 + 1]) << 8);
  }
  return left;
}

// The time stamps (seconds) of one stream's packets ("a" or "v"), in file order.
std::vector<double> PacketTimes(const std::string& flv, const char* stream) {
  std::istringstream lines(
      testsupport::RunCommand({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                               "packet=pts_time", "-of", "csv=p=0", flv}));
  std::vector<double> times;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  return times;
}

// What the sound of a recording shows, read from onset to end.
struct ToneReading {
  int amplitude = 0;
  double onset = -1;                   // seconds until the tone first reaches half its amplitude
  double longestQuiet = 0;             // seconds of the longest near-silent stretch after the onset
  double quietAt = 0;                  // where that stretch begins
  double lowestHz = 0, highestHz = 0;  // over whole windows after the onset
  double strayAt = 0;                  // the window furthest from the tone
};

// Frequency from the first to the last rising zero crossing, each placed between its samples.
double WindowFrequency(const int16_t* s, int count) {
  double first = -1, last = -1;
  int crossings = 0;
  for (int i = 0; i + 1 < count; ++i) {
    if (s[i] < 0 && s[i + 1] >= 0) {
      last = i + static_cast<double>(-s[i]) / (s[i + 1] - s[i]);
      if (first < 0) first = last;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * kRate / (last - first);
}

ToneReading ReadTone(const std::vector<int16_t>& s) {
  ToneReading r;
  for (int16_t x : s) r.amplitude = std::max(r.amplitude, std::abs(int{x}));
  if (r.amplitude == 0) return r;
  const auto onset = std::find_if(s.begin(), s.end(),
                                  [&](int16_t x) { return std::abs(int{x}) * 2 >= r.amplitude; });
  r.onset = static_cast<double>(onset - s.begin()) / kRate;
  const int quiet = r.amplitude / kQuietShare;
  size_t runStart = 0, longest = 0;
  for (size_t i = onset - s.begin(); i < s.size(); ++i) {
    if (std::abs(int{s[i]}) >= quiet) {
      runStart = i + 1;
    } else if (i + 1 - runStart > longest) {
      longest = i + 1 - runStart;
      r.quietAt = static_cast<double>(runStart) / kRate;
    }
  }
  r.longestQuiet = static_cast<double>(longest) / kRate;
  r.lowestHz = 1e9;
  for (size_t w = (onset - s.begin()) / kWindowSamples + 1; (w + 1) * kWindowSamples <= s.size();
       ++w) {
    const double hz = WindowFrequency(s.data() + w * kWindowSamples, kWindowSamples);
    if (std::abs(hz - kToneHz) > std::max(kToneHz - r.lowestHz, r.highestHz - kToneHz)) {
      r.strayAt = static_cast<double>(w * kWindowSamples) / kRate;
    }
    r.lowestHz = std::min(r.lowestHz, hz);
    r.highestHz = std::max(r.highestHz, hz);
  }
  return r;
}

TEST(GoLiveWithSound, TheMicrophoneToneHoldsForAMinuteInStepWithThePictures) {
  if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.Start());
  pulse.ApplyToProcessEnv();
  testsupport::LiveStage stage;
  ASSERT_TRUE(stage.Start(1280, 720, [](int, int) { return 0x808080u; }));

  testsupport::LiveHost host;
  testsupport::ManagerPtr m =
      testsupport::NewScreenManager(&host, stage.rtmp(), "tone", 640, 360, kFps);
  // The list puts real inputs before monitors; the sine source is chosen by its name.
  const wchar_t** names = nullptr;
  unsigned count = 0;
  ASSERT_EQ(m->GetAudioDeviceNames(&names, &count), 0);
  const std::vector<std::wstring> inputs(names, names + count);
  const auto mic = std::find(inputs.begin(), inputs.end(), kMicName);
  ASSERT_NE(mic, inputs.end());
  ASSERT_EQ(m->SelectAudioDevice(static_cast<int>(mic - inputs.begin())), 0);

  testsupport::LiveRun run;
  {
    ChangingScreen changing(stage.scene(), kArea);
    run = testsupport::GoLiveFor(m.get(), kArea, kLive);
  }
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.stopped);
  EXPECT_EQ(host.Statuses(),
            (std::vector<testsupport::Status>{{kStatusInfo, StatusCode::kStartAudioCaptureSuc}}));

  const std::string flv = stage.rtmp().WaitForRecording("tone");
  ASSERT_FALSE(flv.empty()) << stage.rtmp().errorLog();
  const std::vector<int16_t> left = LeftChannel(flv, tmp.path());
  const ToneReading tone = ReadTone(left);
  const std::vector<double> audio = PacketTimes(flv, "a");
  const std::vector<double> video = PacketTimes(flv, "v");
  ASSERT_GT(audio.size(), 1u);
  ASSERT_GT(video.size(), 1u);
  // Each stream as a player presents it, from the start of the recording: the sound until its
  // last frame of 1024 samples ends, the pictures until the last one shows. (The first picture
  // comes a little after the first sound, as the screen capture sets itself up.)
  const double soundSeconds = audio.back() + kSoundFrameSeconds;
  const double pictureSeconds = video.back();
  const double playedSeconds = static_cast<double>(left.size()) / kRate;
  std::printf(
      "live %.3f s; sound %.3f s (%.3f s decoded), pictures %.3f..%.3f s (%zu); tone %d, onset "
      "%.3f s, longest quiet %.2f ms at %.3f s, %.2f..%.2f Hz\n",
      run.liveSeconds, soundSeconds, playedSeconds, video.front(), pictureSeconds, video.size(),
      tone.amplitude, tone.onset, tone.longestQuiet * 1000, tone.quietAt, tone.lowestHz,
      tone.highestHz);

  ASSERT_GT(tone.amplitude, 1000) << "no tone in the recording";
  EXPECT_LT(tone.onset, kOnsetWithinSeconds);
  EXPECT_LE(tone.longestQuiet, kLongestQuietSeconds) << "a gap at " << tone.quietAt << " s";
  EXPECT_GE(tone.lowestHz, kToneHz * (1 - kFrequencyTolerance)) << "at " << tone.strayAt << " s";
  EXPECT_LE(tone.highestHz, kToneHz * (1 + kFrequencyTolerance)) << "at " << tone.strayAt << " s";
  EXPECT_LT(video.front(), kOnsetWithinSeconds);
  EXPECT_NEAR(soundSeconds, pictureSeconds, kDurationTolerance);
  // The sound a player plays lasts as long as its time stamps say: not one frame went missing.
  EXPECT_NEAR(playedSeconds, soundSeconds - audio.front(), kSoundFrameSeconds / 2);
  // The sound clock starts inside Start: the sound lasts from within Start to within Stop.
  EXPECT_GE(soundSeconds, run.liveSeconds - 0.5);
  EXPECT_LE(soundSeconds, run.spanSeconds + 0.5);
}

}  // namespace
