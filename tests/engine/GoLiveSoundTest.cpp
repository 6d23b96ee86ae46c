// Going live with sound for a minute: the desktop of a private X display and a tone of a private
// PulseAudio daemon (its sine source as the microphone, or a tone played into its speaker as the
// desktop sound), published to a private RTMP server. The recording's sound is decoded and read
// sample by sample; the microphone's time stamps are set against the pictures'.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/IVornManager.h"
#include "tests/engine/GoLiveKit.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToneReading.h"

namespace {

using namespace std::chrono;

// The daemon's sine source, by the name the device list gives it, and its tone.
constexpr wchar_t kMicName[] = L"Sine source at 440 Hz";
constexpr double kToneHz = 440.0;
// The tone played into the speaker, whose monitor is the desktop sound.
constexpr double kDesktopToneHz = 1000.0;
constexpr int kRate = 44100;
constexpr double kSoundFrameSeconds = 1024.0 / kRate;  // one AAC frame

constexpr auto kLive = seconds(60);
// The desktop sound's minute shows that it neither drifts nor leaves a gap over time; a
// sanitizer build runs the same paths for a shorter while, enough for what it looks for.
#ifdef CASTORA_SANITIZED
constexpr auto kDesktopLive = seconds(10);
#else
constexpr auto kDesktopLive = kLive;
#endif
constexpr int kFps = 30;
constexpr RECT kArea{100, 120, 420, 360};
// The microphone opens once publishing has begun and its first sound waits for the mixer's
// margin; the screen capture sets itself up: the tone and the first picture may come this late.
constexpr double kOnsetWithinSeconds = 0.5;
// The speaker, a null sink, renders blocks of up to two seconds while nobody asks for less, and
// takes up the desktop sound capture's short blocks only when the block it is in ends: its first
// sound may come that late, and the mixer then waits for its margin of the desktop sound.
constexpr double kDesktopOnsetWithinSeconds = 3.0;
// The longest stretch of near silence the tone may show.
constexpr double kLongestQuietSeconds = 0.005;
// Windows for the tone's frequency, and how far it may stray (AAC keeps a pure tone's pitch). A
// window holds 100 periods of the desktop tone, which is read closer: a desktop sound resampled
// to another rate than the mixer's would be 0.9 % off.
constexpr int kWindowSamples = kRate / 10;
constexpr double kFrequencyTolerance = 0.01;
constexpr double kDesktopFrequencyTolerance = 0.005;
constexpr double kDurationTolerance = 0.05;
// The daemon's sine source hands over its sound in blocks of up to two seconds.
constexpr double kMicrophoneHeldSeconds = 2.1;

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

// A private sound server (its sine source as the microphone, its speaker's monitor as the
// desktop sound), desktop and RTMP server; the test works in its own folder, where the desktop
// sound capture keeps its diagnostic file.
class GoLiveWithSound : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    testsupport::EngineLogDir();
    ASSERT_TRUE(folder_.Enter(tmp_.path()));
    ASSERT_TRUE(pulse_.Start());
    pulse_.ApplyToProcessEnv();
    ASSERT_TRUE(stage_.Start(1280, 720, [](int, int) { return 0x808080u; }));
  }
  // A manager publishing the screen as stream, with the sine source as its microphone (the list
  // puts real inputs before monitors; the source is chosen by its name).
  testsupport::ManagerPtr NewManager(const std::string& stream) {
    testsupport::ManagerPtr m =
        testsupport::NewScreenManager(&host_, stage_.rtmp(), stream, 640, 360, kFps);
    if (!testsupport::SelectMicrophone(m.get(), kMicName)) {
      ADD_FAILURE() << "no microphone";
      return nullptr;
    }
    return m;
  }

  testsupport::TempDir tmp_;
  testsupport::CurrentFolder folder_;
  testsupport::PulseServer pulse_;
  testsupport::LiveStage stage_;
  testsupport::LiveHost host_;
};

TEST_F(GoLiveWithSound, TheMicrophoneToneHoldsForAMinuteInStepWithThePictures) {
  testsupport::ManagerPtr m = NewManager("tone");
  ASSERT_TRUE(m);

  testsupport::LiveRun run;
  {
    ChangingScreen changing(stage_.scene(), kArea);
    run = testsupport::GoLiveFor(m.get(), kArea, kLive);
  }
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.stopped);
  EXPECT_EQ(host_.Statuses(),
            (std::vector<testsupport::Status>{{kStatusInfo, StatusCode::kStartAudioCaptureSuc}}));

  const std::string flv = stage_.rtmp().WaitForRecording("tone");
  ASSERT_FALSE(flv.empty()) << stage_.rtmp().errorLog();
  const std::vector<int16_t> left = testsupport::LeftChannel(flv, tmp_.path(), kRate);
  const testsupport::ToneReading tone = testsupport::ReadTone(left, kToneHz, kRate, kWindowSamples);
  const std::vector<double> audio = testsupport::PacketTimes(flv, "a");
  const std::vector<double> video = testsupport::PacketTimes(flv, "v");
  ASSERT_GT(audio.size(), 1u);
  ASSERT_GT(video.size(), 1u);
  // Each stream as a player presents it, from the start of the recording: the sound until its
  // last frame of 1024 samples ends, the pictures until the last one shows. (The first picture
  // comes after the first sound, see below.)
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
  // A picture carries the stamp its instant's sound gets, which lies as far ahead as the sound
  // still has to pass through the sine source's blocks and the ring: the pictures begin once
  // the sound the source handed over at once has played. At Stop the sound the ring holds goes
  // out up to the last picture, but the source's block under way at Stop never reaches the
  // stream, so the pictures may end that much after the sound.
  EXPECT_LT(video.front(), kOnsetWithinSeconds + kMicrophoneHeldSeconds);
  EXPECT_GE(pictureSeconds, soundSeconds - kDurationTolerance);
  EXPECT_LE(pictureSeconds, soundSeconds + kMicrophoneHeldSeconds);
  // The sound a player plays lasts as long as its time stamps say: not one frame went missing.
  EXPECT_NEAR(playedSeconds, soundSeconds - audio.front(), kSoundFrameSeconds / 2);
  // The sound clock starts inside Start: the sound lasts from within Start to within Stop and
  // the sound of the last pictures.
  EXPECT_GE(soundSeconds, run.liveSeconds - 0.5);
  EXPECT_LE(soundSeconds, run.spanSeconds + kMicrophoneHeldSeconds + 0.5);
}

// The desktop sound alone: the microphone is muted and the speaker plays a tone, which the
// recording holds for the whole minute, without a gap and at its pitch.
TEST_F(GoLiveWithSound, TheDesktopToneHoldsForAMinuteAtItsPitch) {
  pulse_.Pactl({"set-source-mute", "mic", "1"});
  ASSERT_FALSE(pulse_.Pactl({"load-module", "module-sine", "sink=spk", "frequency=1000"}).empty());
  testsupport::ManagerPtr m = NewManager("desktop");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->EnableDesktopAudio(true));
  const testsupport::LiveRun run = testsupport::GoLiveFor(m.get(), kArea, kDesktopLive);
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.stopped);

  const std::string flv = stage_.rtmp().WaitForRecording("desktop");
  ASSERT_FALSE(flv.empty()) << stage_.rtmp().errorLog();
  const std::vector<int16_t> left = testsupport::LeftChannel(flv, tmp_.path(), kRate);
  const testsupport::ToneReading tone =
      testsupport::ReadTone(left, kDesktopToneHz, kRate, kWindowSamples);
  const double playedSeconds = static_cast<double>(left.size()) / kRate;
  std::printf(
      "live %.3f s; sound %.3f s decoded; tone %d, onset %.3f s, longest quiet %.2f ms at %.3f s, "
      "%.2f..%.2f Hz\n",
      run.liveSeconds, playedSeconds, tone.amplitude, tone.onset, tone.longestQuiet * 1000,
      tone.quietAt, tone.lowestHz, tone.highestHz);

  ASSERT_GT(tone.amplitude, 1000) << "no tone in the recording";
  EXPECT_LT(tone.onset, kDesktopOnsetWithinSeconds);
  EXPECT_LE(tone.longestQuiet, kLongestQuietSeconds) << "a gap at " << tone.quietAt << " s";
  EXPECT_GE(tone.lowestHz, kDesktopToneHz * (1 - kDesktopFrequencyTolerance))
      << "at " << tone.strayAt << " s";
  EXPECT_LE(tone.highestHz, kDesktopToneHz * (1 + kDesktopFrequencyTolerance))
      << "at " << tone.strayAt << " s";
  // The tone holds to the end: the recording lasts as long as the run was live.
  EXPECT_GE(playedSeconds, run.liveSeconds - 0.5);
}

}  // namespace
