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

}  // namespace
}  // namespace testsupport
