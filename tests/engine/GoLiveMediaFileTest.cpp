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
// and a 1 kHz beep; the rest of it is grey at a level that names the second (40, 80, 120, and
// again from 40 in longer files).
constexpr int kFileSeconds = 3;
constexpr double kFlashSeconds = 0.1;
constexpr int kWhiteAbove = 200;
constexpr int kFirstLevel = 40, kLevelStep = 40, kLevels = 3;
// How far sound may be from its picture: on average no more than 15 ms ahead and 80 ms behind
// (it waits in the mixer's ring for two sound frames, about 46 ms), each pair within 125 ms.
constexpr double kMostAheadOnAverage = -0.015, kMostBehindOnAverage = 0.080;
constexpr double kMostApart = 0.125;

// The video and sound sources of a marked file: seconds long, pictures at fps, each second's
// mark `markAt` seconds into it.
std::vector<std::string> MarkedSources(int seconds, int fps, double markAt = 0) {
  char video[256], sound[256];
  std::snprintf(video, sizeof video,
                "color=c=black:s=320x240:r=%d:d=%d,geq=lum='if(lt(mod(T+%g\\,1)\\,%g)\\,235\\,%d+"
                "%d*mod(floor(T)\\,%d))':cb=128:cr=128",
                fps, seconds, 1 - markAt, kFlashSeconds, kFirstLevel, kLevelStep, kLevels);
  std::snprintf(sound, sizeof sound,
                "aevalsrc='if(lt(mod(t+%g\\,1)\\,%g)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=%d:"
                "c=stereo",
                1 - markAt, kFlashSeconds, seconds);
  return {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound};
}

// H.264 and AAC as ffmpeg writes them, a key picture every second.
const std::vector<std::string> kEncode = {"-c:v", "libx264",  "-preset",  "veryfast", "-g",
                                          "30",   "-pix_fmt", "yuv420p",  "-c:a",     "aac",
                                          "-b:a", "96k",      "-shortest"};

bool Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  int code = -1;
  const std::string out = testsupport::RunCommand(args, &code, seconds(120), {}, true);
  EXPECT_EQ(code, 0) << out;
  return code == 0;
}

std::string MakeFlashingFile(const std::string& dir) {
  const std::string path = dir + "/flashes.mp4";
  std::vector<std::string> args = MarkedSources(kFileSeconds, 30);
  args.insert(args.end(), kEncode.begin(), kEncode.end());
  args.push_back(path);
  Ffmpeg(args);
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

// ---------------------------------------------------------------------------------------------
// Several files live side by side, each through a manager of its own to the same server.

// The marked files of the side-by-side run play at their own rate, 25 pictures a second.
constexpr int kFileFps = 25;
// Each pair of marks may have the sound at most 15 ms ahead of its picture and 80 ms behind it.
constexpr double kMostAhead = -0.015, kMostBehind = 0.080;
// From a looped file's first pass to its last, its sound may move this far from its pictures.
constexpr double kMostLoopDrift = 0.010;
// A busy machine may hold the stream up this long once in a while (seconds, scaled): the file's
// pictures and sound go on together, later by that much.
constexpr double kMostHeldUp = 0.5;
// A played second of pictures or sound may be this much longer or shorter than the file's.
constexpr double kRateTolerance = 0.01;
#ifdef CASTORA_SANITIZED
// Under a sanitizer every run is shorter (the checks hold for any length).
constexpr int kPlaySeconds = 8;
constexpr int kLoopFileSeconds = 2, kLoopPasses = 4;
// And fewer managers run side by side, so that the slowed engines keep up on two cores.
constexpr bool kEveryContainer = false;
#else
constexpr int kPlaySeconds = 20;
constexpr int kLoopFileSeconds = 2, kLoopPasses = 10;
constexpr bool kEveryContainer = true;
#endif
// The jump files join two recordings of this length.
constexpr int kHalfSeconds = 4;
// The later half of the forward jump is stamped this much later than the first ends.
constexpr int kForwardJumpSeconds = 16;

// An environment value as a positive number, or fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

bool AppendFile(const std::string& to, const std::string& from) {
  std::string bytes = testsupport::ReadFile(from);
  std::string all = testsupport::ReadFile(to) + bytes;
  return !bytes.empty() && testsupport::WriteFile(to, all);
}

struct SideBySide {
  std::string name;
  std::string file;
  bool loop = false;
  double playSeconds = 0;
  testsupport::LiveHost host;
  testsupport::ManagerPtr manager;
  steady_clock::time_point stopAt;
};

// What the marks of one recording show.
struct Marks {
  testsupport::MarkPairs pairs;
  std::vector<testsupport::PictureLevel> pictures;
};

// How long the pictures lost just before the picture at t lasted (0 when none was: the one before
// it came a frame earlier, give or take half a frame). The streamer drops a picture while its
// encoder is behind (on two cores beside several managers, mostly as they start and when the
// machine stalls them all): a flash whose first picture went shows as late as that, although its
// stamps are right, and its sound seems that much ahead of it.
double LostBefore(const std::vector<testsupport::PictureLevel>& pictures, double t) {
  const auto at =
      std::lower_bound(pictures.begin(), pictures.end(), t,
                       [](const testsupport::PictureLevel& p, double v) { return p.t < v; });
  if (at == pictures.begin()) return 0;
  const double gap = t - (at - 1)->t;
  return gap > 1.5 / kFileFps ? gap - 1.0 / kFileFps : 0;
}

// A busy machine that holds a file up (its delivery thread kept from a core) pauses it whole: its
// pictures stop for as long as its sound, which the mixer does not wait for, and both go on in
// step after. Inside a beep that pause splits it, and its rest begins as a beep of its own: a beep
// soon after another (less than half a mark's spacing) is that beep's rest when the pictures
// between the two stopped for as long as the silence before it at least lasted (the quiet a beep
// needs, and the time between the two less a whole beep), give or take a picture and a sound
// frame (the first picture after it may go a frame before its sound). Silence while the pictures
// go on is a hole, and stays a beep of its own.
std::vector<double> JoinBeepsSplitByAHoldUp(
    const std::vector<double>& beeps, const std::vector<testsupport::PictureLevel>& pictures) {
  std::vector<double> joined;
  for (const double beep : beeps) {
    if (!joined.empty() && beep - joined.back() < 0.5) {
      const double from = joined.back();
      const double silence =
          std::max(testsupport::BeepRule{}.quietSeconds, beep - from - kFlashSeconds);
      double stopped = 0;
      for (const testsupport::PictureLevel& p : pictures) {
        if (p.t > from && p.t <= beep + 1.5 / kFileFps) {
          stopped = std::max(stopped, LostBefore(pictures, p.t));
        }
      }
      if (stopped >= silence - 1.0 / kFileFps - 1024.0 / kRate) {
        std::printf("beep at %.3f s split by a hold-up: silent %.0f ms or more, pictures %.0f ms\n",
                    from, 1000 * silence, 1000 * stopped);
        continue;
      }
    }
    joined.push_back(beep);
  }
  return joined;
}

// Reads the first `count` marks of a recording: each flash with its beep, every pair in step. A
// mark that the stop cut in two after them does not count.
Marks ReadRecording(const testsupport::RtmpServer& rtmp, const std::string& stream, size_t count) {
  Marks m;
  const std::string flv = rtmp.WaitForRecording(stream);
  EXPECT_FALSE(flv.empty()) << stream << ": " << rtmp.errorLog();
  if (flv.empty()) return m;
  const testsupport::MarkReading marks = testsupport::ReadMarks(flv);
  EXPECT_EQ(marks.error, "") << stream;
  m.pictures = marks.pictures;
  std::vector<double> flashes = testsupport::FlashOnsets(marks.pictures, kWhiteAbove);
  std::vector<double> beeps = JoinBeepsSplitByAHoldUp(marks.beeps, marks.pictures);
  if (flashes.size() >= count && count > 0) {
    // The next mark's beep may have made it into the recording without its flash, or the other
    // way round: whichever of the two the stop came between.
    const double after = flashes.size() > count ? flashes[count] - 0.5 : flashes.back() + 0.5;
    flashes.resize(count);
    beeps.erase(std::remove_if(beeps.begin(), beeps.end(), [&](double t) { return t >= after; }),
                beeps.end());
  }
  m.pairs = testsupport::PairMarks(flashes, beeps, 0.5);
  EXPECT_EQ(m.pairs.lonelyFlashes, 0) << stream;
  EXPECT_EQ(m.pairs.lonelyBeeps, 0) << stream;
  for (const testsupport::MarkPair& p : m.pairs.pairs) {
    EXPECT_GE(p.offset() + LostBefore(m.pictures, p.flash), kMostAhead)
        << stream << ": flash at " << p.flash;
    EXPECT_LE(p.offset(), kMostBehind) << stream << ": flash at " << p.flash;
  }
  return m;
}

// Pictures in [from, to) of the recording.
int PicturesBetween(const std::vector<testsupport::PictureLevel>& pictures, double from,
                    double to) {
  return static_cast<int>(std::count_if(pictures.begin(), pictures.end(), [&](const auto& p) {
    return p.t >= from - 0.001 && p.t < to - 0.001;
  }));
}

// Every container plays at its own rate with its sound whole and in step; a looped file stays in
// step pass after pass; a file whose stamps jump back or ahead plays both halves on, without a
// frozen picture or the gap. CASTORA_LOOP_SECONDS and CASTORA_LOOP_PASSES lengthen the loop.
TEST(GoLiveWithAMediaFile, ContainersLoopsAndStampJumpsPlayInStepSideBySide) {
  testsupport::EngineLogDir();
  testsupport::TempDir tmp;
  setenv("PULSE_SERVER", ("unix:" + tmp / "no-sound-server").c_str(), 1);
  const int loopSeconds = EnvInt("CASTORA_LOOP_SECONDS", kLoopFileSeconds);
  const int loopPasses = EnvInt("CASTORA_LOOP_PASSES", kLoopPasses);

  // The files, each from ffmpeg's own muxer: the long one in four containers, the loop, and the
  // halves of the jump files, the later one once more stamped far ahead.
  const char* kContainers[] = {"mp4", "mkv", "flv", "ts"};
  // Each mark half a second into its second (on a picture's time): none falls in the first
  // moments of playing, while the file's ring first fills, nor on a loop's seam.
  std::vector<std::string> args = MarkedSources(kPlaySeconds + 2, kFileFps, 0.52);
  for (const char* c : kContainers) {
    args.insert(args.end(), kEncode.begin(), kEncode.end());
    args.push_back(tmp / (std::string("long.") + c));
  }
  const std::string loop = tmp / "loop.mp4", half = tmp / "half.ts", later = tmp / "later.ts";
  for (const std::string& out : {loop, half, later}) {
    args.insert(args.end(), kEncode.begin(), kEncode.end());
    args.insert(args.end(), {"-t", std::to_string(out == loop ? loopSeconds : kHalfSeconds)});
    if (out == later) {
      args.insert(args.end(),
                  {"-output_ts_offset", std::to_string(kHalfSeconds + kForwardJumpSeconds)});
    }
    args.push_back(out);
  }
  ASSERT_TRUE(Ffmpeg(args));
  // Two recordings joined byte for byte, as a recorder that appends writes them.
  const std::string back = tmp / "back.ts", ahead = tmp / "ahead.ts";
  ASSERT_TRUE(AppendFile(back, half) && AppendFile(back, half));
  ASSERT_TRUE(AppendFile(ahead, half) && AppendFile(ahead, later));

  std::vector<std::unique_ptr<SideBySide>> runs;
  auto add = [&](const std::string& name, const std::string& file, bool looping, double play) {
    auto r = std::make_unique<SideBySide>();
    r->name = name;
    r->file = file;
    r->loop = looping;
    r->playSeconds = play;
    runs.push_back(std::move(r));
  };
  for (const char* c : kContainers) {
    if (kEveryContainer || std::string(c) == "ts") {
      add(c, tmp / (std::string("long.") + c), false, kPlaySeconds);
    }
  }
  add("loop", loop, true, loopSeconds * loopPasses);
  add("back", back, false, 2 * kHalfSeconds);
  if (kEveryContainer) add("ahead", ahead, false, 2 * kHalfSeconds);

  testsupport::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.Start());
  for (auto& r : runs) {
    r->manager = testsupport::NewScreenManager(&r->host, rtmp, r->name, 320, 240, kFileFps);
    r->manager->SetSource(kSourceMediaFile, 0, r->file.c_str(), kFileFps, 29, 29, 30);
  }
  for (auto& r : runs) {
    ASSERT_TRUE(r->manager->Start()) << r->name;
    r->manager->SetFileLoop(r->loop);
    // Each stops half a second after its marks have played.
    r->stopAt = steady_clock::now() +
                duration_cast<steady_clock::duration>(duration<double>(r->playSeconds + 0.5));
  }
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a->stopAt < b->stopAt; });
  for (auto& r : runs) {
    std::this_thread::sleep_until(r->stopAt);
    EXPECT_TRUE(r->manager->Stop()) << r->name;
  }

  for (auto& r : runs) {
    SCOPED_TRACE(r->name);
    // One mark a second.
    const size_t marks = static_cast<size_t>(r->playSeconds);
    const Marks m = ReadRecording(rtmp, r->name, marks);
    const std::vector<testsupport::MarkPair>& pairs = m.pairs.pairs;
    std::printf(
        "%s: %zu pairs, sound after picture %+.0f .. %+.0f ms\n", r->name.c_str(), pairs.size(),
        pairs.empty()
            ? 0.0
            : 1000 * std::min_element(pairs.begin(), pairs.end(),
                                      [](auto& a, auto& b) { return a.offset() < b.offset(); })
                         ->offset(),
        pairs.empty() ? 0.0
                      : 1000 * std::max_element(pairs.begin(), pairs.end(), [](auto& a, auto& b) {
                                 return a.offset() < b.offset();
                               })->offset());
    EXPECT_EQ(pairs.size(), marks);
    if (pairs.size() < marks || marks < 2) continue;
    // Marks a second apart in the file arrive a second apart: pictures and sound at 1x, and every
    // picture of the file at its own rate.
    const bool jumps = r->name == "back" || r->name == "ahead";
    if (!jumps) {
      // A rate is how far each mark comes after the one before: a busy machine that held the
      // stream up once moves one mark and those after it, not the rate.
      std::vector<double> index, flashes, beeps;
      for (const testsupport::MarkPair& p : pairs) {
        index.push_back(static_cast<double>(index.size()));
        flashes.push_back(p.flash);
        beeps.push_back(p.beep);
      }
      EXPECT_NEAR(testsupport::MedianStep(index, flashes), 1.0, kRateTolerance);
      EXPECT_NEAR(testsupport::MedianStep(index, beeps), 1.0, kRateTolerance);
      // Every picture of the file at its own rate: a source off that rate shows in every second
      // between two marks, while a busy encoder's streamer drops a picture in a second here and
      // there (five in 19 s on two busy cores), which the median leaves out.
      std::vector<double> pictures;
      for (size_t i = 1; i < pairs.size(); ++i) {
        pictures.push_back(PicturesBetween(m.pictures, pairs[i - 1].flash, pairs[i].flash));
      }
      EXPECT_EQ(testsupport::Median(pictures), kFileFps) << "pictures a second";
    }
    if (r->name == "loop") {
      // The last pass as far in step as the first: a drift is a lag that grows pass by pass, so
      // its trend over every pass counts, which a mark that a busy machine held up does not move.
      std::vector<double> passOf;
      for (size_t i = 0; i < pairs.size(); ++i) {
        passOf.push_back(static_cast<double>(i / static_cast<size_t>(loopSeconds)));
        if (i % loopSeconds == 0) std::printf("loop pass %zu:", i / loopSeconds + 1);
        std::printf(" %+.1f", 1000 * pairs[i].offset());
        if ((i + 1) % loopSeconds == 0) std::printf(" ms\n");
      }
      std::vector<double> offsets;
      for (const testsupport::MarkPair& p : pairs) offsets.push_back(p.offset());
      const double drift = testsupport::MedianStep(passOf, offsets) * (loopPasses - 1);
      std::printf("loop: sound after picture moved %+.1f ms from the first pass to the last\n",
                  1000 * drift);
      EXPECT_LE(std::abs(drift), kMostLoopDrift);
    }
    if (jumps) {
      // Both halves, the second straight after the first; every second shows a picture of its
      // own: nothing froze at the jump (a freeze there waits out the jump, seconds), however long
      // a busy machine held the stream up.
      for (size_t i = 1; i < pairs.size(); ++i) {
        EXPECT_GE(pairs[i].flash - pairs[i - 1].flash, 0.9) << "flash " << i;
        EXPECT_LE(pairs[i].flash - pairs[i - 1].flash, 1.0 + testsupport::Scaled(kMostHeldUp))
            << "flash " << i;
      }
      // Across the jump no picture stays longer than a second's grey does: a freeze there shows
      // as one (a busy machine that holds the stream up elsewhere says nothing of the jump).
      const double from = pairs[kHalfSeconds - 1].flash, to = pairs[kHalfSeconds].flash;
      std::vector<testsupport::PictureLevel> across;
      for (const testsupport::PictureLevel& p : m.pictures) {
        if (p.t >= from - 0.001 && p.t <= to + 0.001) across.push_back(p);
      }
      EXPECT_LE(testsupport::LongestSameLevel(across), 1.0);
    }
  }
}
