// The mark reader against files whose marks stand where ffmpeg put them: a flash and a beep at
// the start of every second, the beep moved by a known amount, in the containers the tests read.
#include "tests/support/MarkReading.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/TestSupport.h"

namespace testsupport {
namespace {

constexpr int kSeconds = 3;

// Three seconds at 30 pictures a second: each opens with 0.1 s of white, the rest dark grey; the
// 1 kHz beep of each second starts `delayMs` after its flash.
std::string MakeMarkedFile(const std::string& dir, const char* name, int delayMs) {
  const std::string path = dir + "/" + name;
  char video[256], sound[256];
  std::snprintf(video, sizeof video,
                "color=c=black:s=160x120:r=30:d=%d,geq=lum='if(lt(mod(T\\,1)\\,0.1)\\,235\\,40)':"
                "cb=128:cr=128",
                kSeconds);
  std::snprintf(sound, sizeof sound,
                "aevalsrc='if(lt(mod(t-%g\\,1)\\,0.1)*gte(t\\,%g)\\,0.5*sin(2*PI*1000*t)\\,0)':"
                "s=44100:d=%d:c=stereo",
                delayMs / 1000.0, delayMs / 1000.0, kSeconds);
  int code = -1;
  const std::string out = RunCommand(
      {"ffmpeg",   "-nostdin", "-v",      "error", "-y",  "-f",        "lavfi",   "-i",
       video,      "-f",       "lavfi",   "-i",    sound, "-c:v",      "libx264", "-preset",
       "veryfast", "-pix_fmt", "yuv420p", "-c:a",  "aac", "-shortest", path},
      &code, std::chrono::seconds(60), {}, true);
  EXPECT_EQ(code, 0) << out;
  return path;
}

TEST(MarkReading, ReadsFlashesAndBeepsWhereTheFileHasThem) {
  TempDir tmp;
  struct Case {
    const char* file;
    int delayMs;
  };
  const Case kCases[] = {{"same.flv", 0}, {"late.flv", 40}, {"same.mp4", 0}, {"late.ts", 40}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const MarkReading marks = ReadMarks(MakeMarkedFile(tmp.path(), c.file, c.delayMs));
    ASSERT_EQ(marks.error, "");
    EXPECT_NEAR(marks.soundSeconds, kSeconds, 0.05);
    EXPECT_EQ(marks.sampleRate, 44100);
    EXPECT_NEAR(double(marks.pictures.size()), kSeconds * 30, 1);
    const MarkPairs paired = PairMarks(FlashOnsets(marks.pictures), marks.beeps, 0.5);
    EXPECT_EQ(paired.lonelyFlashes, 0);
    EXPECT_EQ(paired.lonelyBeeps, 0);
    ASSERT_EQ(paired.pairs.size(), size_t(kSeconds));
    for (const MarkPair& p : paired.pairs) {
      EXPECT_NEAR(p.offset(), c.delayMs / 1000.0, 0.005) << "flash at " << p.flash;
    }
    // One level but for the flashes: the longest stretch is a second's grey (0.9 s).
    EXPECT_NEAR(LongestSameLevel(marks.pictures), 0.9, 0.05);
  }
}

TEST(MarkReading, ADriftOrARateIsAStepThatRepeatsNotALateMark) {
  struct Case {
    const char* name;
    std::vector<double> y;  // two points per step of x
    double want;
  };
  const Case kCases[] = {
      {"steady", {10, 12, 11, 10, 12, 11, 10, 12}, 0},
      {"a busy machine holds the first point up", {45, 12, 11, 10, 12, 11, 10, 12}, 0},
      {"and one in the middle", {10, 12, 11, 38, 12, 11, 10, 12}, 0},
      {"a lag that grows 4 a step", {10, 11, 14, 15, 18, 19, 22, 23}, 4},
      {"growing, one point held up", {10, 40, 14, 15, 18, 19, 22, 23}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x;
    for (size_t i = 0; i < c.y.size(); ++i) x.push_back(double(i / 2));
    EXPECT_NEAR(MedianStep(x, c.y), c.want, 1.0);
  }
  // Marks a second apart, the stream held up once by 160 ms: still a mark a second; marks that
  // come at 1 % more than that, held up as well, do not.
  EXPECT_NEAR(MedianStep({0, 1, 2, 3, 4, 5}, {0.5, 1.5, 2.66, 3.66, 4.66, 5.66}), 1.0, 0.001);
  EXPECT_NEAR(MedianStep({0, 1, 2, 3, 4, 5}, {0.5, 1.51, 2.68, 3.69, 4.70, 5.71}), 1.01, 0.001);
  EXPECT_EQ(MedianStep({1, 1}, {0.01, 1.05}), 0);  // a single step has no trend
}

}  // namespace
}  // namespace testsupport
