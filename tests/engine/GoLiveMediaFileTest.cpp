// Going live with a media file as the picture source, through the engine's own encoders to a
// private RTMP server: the file flashes and beeps at the start of every second, and its picture
// shows which second it is, so the recording tells whether pictures and sound stay in step, and
// what looping and seeking did.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/IVornManager.h"
#include "tests/engine/GoLiveKit.h"
#include "tests/support/MarkReading.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono;

constexpr int kRate = 44100;
constexpr int kFps = 15;
// The file: 3 seconds of 320x240 pictures at 30 per second. Each second opens with 0.1 s of white
// and a 1 kHz beep; the rest of it is grey at a level that names the second (40, 80, 120).
constexpr int kFileSeconds = 3;
constexpr double kFlashSeconds = 0.1;
constexpr int kWhiteAbove = 200;
constexpr int kFirstLevel = 40, kLevelStep = 40;
// How far sound may be from its picture: on average no more than 15 ms ahead and 80 ms behind
// (it waits in the mixer's ring for two sound frames, about 46 ms), each pair within 125 ms.
constexpr double kMostAheadOnAverage = -0.015, kMostBehindOnAverage = 0.080;
constexpr double kMostApart = 0.125;

std::string MakeFlashingFile(const std::string& dir) {
  const std::string path = dir + "/flashes.mp4";
  char video[256], sound[256];
  std::snprintf(video, sizeof video,
                "color=c=black:s=320x240:r=30:d=%d,geq=lum='if(lt(mod(T\\,1)\\,%g)\\,235\\,%d+%d*"
                "floor(T))':cb=128:cr=128",
                kFileSeconds, kFlashSeconds, kFirstLevel, kLevelStep);
  std::snprintf(sound, sizeof sound,
                "aevalsrc='if(lt(mod(t\\,1)\\,%g)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=%d:"
                "c=stereo",
                kFlashSeconds, kFileSeconds);
  int code = -1;
  const std::string out = testsupport::RunCommand(
      {"ffmpeg", "-nostdin", "-v",      "error", "-y",   "-f",      "lavfi",   "-i",        video,
       "-f",     "lavfi",    "-i",      sound,   "-c:v", "libx264", "-preset", "veryfast",  "-g",
       "30",     "-pix_fmt", "yuv420p", "-c:a",  "aac",  "-b:a",    "96k",     "-shortest", path},
      &code, seconds(120), {}, true);
  EXPECT_EQ(code, 0) << out;
  return path;
}

// The seconds of the file the grey pictures show, in order (each run of one second counted once).
std::vector<int> ShownSeconds(const std::vector<testsupport::PictureLevel>& pictures) {
  std::vector<int> seconds;
  for (const testsupport::PictureLevel& p : pictures) {
    if (p.luma > kWhiteAbove) continue;
    const int second = static_cast<int>(std::lround((p.luma - kFirstLevel) / kLevelStep));
    if (seconds.empty() || seconds.back() != second) seconds.push_back(second);
  }
  return seconds;
}

TEST(GoLiveWithAMediaFile, PicturesAndSoundStayInStepThroughLoopSeekAndEnd) {
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  // No sound server: no microphone, so the recording's sound is the file's alone.
  setenv("PULSE_SERVER", ("unix:" + tmp / "no-sound-server").c_str(), 1);
  const std::string file = MakeFlashingFile(tmp.path());
  testsupport::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.Start());

  testsupport::LiveHost host;
  testsupport::ManagerPtr m = testsupport::NewScreenManager(&host, rtmp, "file", 320, 240, kFps);
  m->SetSource(kSourceMediaFile, 0, file.c_str(), kFps, 29, 29, 30);
  ASSERT_TRUE(m->Start());
  const auto started = steady_clock::now();
  m->SetFileLoop(true);
  int64_t first = -1, duration = -1;
  EXPECT_TRUE(m->GetFileDuration(&first, &duration));
  EXPECT_EQ(duration, kFileSeconds);
  // A pass and a half, then a seek ahead to the last second with looping off: that second plays
  // and the file ends.
  std::this_thread::sleep_until(started + milliseconds(4500));
  EXPECT_TRUE(m->SeekFile(2400));
  m->SetFileLoop(false);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Messages().empty(); }, seconds(5)));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(m->Stop());
  EXPECT_EQ(host.Messages(),
            std::vector<std::string>{"{\n   \"cmd\" : \"OnTuvoCapturePlayComplete\",\n"
                                     "   \"params\" : null\n}\n"});

  const std::string flv = rtmp.WaitForRecording("file");
  ASSERT_FALSE(flv.empty()) << rtmp.errorLog();
  const testsupport::MarkReading marks = testsupport::ReadMarks(flv);
  ASSERT_EQ(marks.error, "");
  const std::vector<double> flashes = testsupport::FlashOnsets(marks.pictures, kWhiteAbove);
  const std::vector<double>& beeps = marks.beeps;
  // Seconds 0, 1, 2; the loop's 0, 1; the seek's 2: each opening with a flash and a beep.
  EXPECT_EQ(ShownSeconds(marks.pictures), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  ASSERT_EQ(flashes.size(), 6u);
  ASSERT_EQ(beeps.size(), 6u);
  double sum = 0;
  for (size_t i = 0; i < flashes.size(); ++i) {
    const double apart = beeps[i] - flashes[i];
    std::printf("flash %.3f s, beep %.3f s: %+.0f ms\n", flashes[i], beeps[i], apart * 1000);
    EXPECT_LE(std::abs(apart), kMostApart) << "flash " << i;
    sum += apart;
  }
  const double mean = sum / flashes.size();
  EXPECT_GE(mean, kMostAheadOnAverage);
  EXPECT_LE(mean, kMostBehindOnAverage);
}

}  // namespace
