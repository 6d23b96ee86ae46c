// The media-file source on files made by the ffmpeg command line: what it delivers, in every
// container, its loop, seek, pause and stop, jumps in a file's stamps, bad and odd files, the
// delivery queue's order and clock, and the single-picture filter. Most tests pace the source by
// a held clock, so that seconds of a file play in milliseconds and every item due by a given
// time is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/Clock.h"
#include "engine/TuvoCapture/DeliveryQueue.h"
#include "engine/TuvoCapture/Filter.h"
#include "engine/TuvoCapture/TuvoCapture.h"
#include "platform/text/TextEncoding.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
}

namespace {

using namespace std::chrono;

// ---------------------------------------------------------------------------------------------
// Test media

// Runs ffmpeg quietly with args; true when it succeeded.
bool Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  int code = -1;
  const std::string out = testsupport::RunCommand(args, &code, seconds(120), {}, true);
  if (code != 0) ADD_FAILURE() << "ffmpeg failed: " << out;
  return code == 0;
}

// The main test file: 4 seconds of 160x120 (4:3) pictures, a white band over the top 16 rows and
// blue below, at 20 per second with a key picture every second, and 48 kHz stereo sound, as H.264
// (with B pictures, decoded in another order than shown) and AAC in MP4. The source plays it at
// 10 pictures per second.
constexpr int kClipSeconds = 4;
constexpr int kClipFps = 10;
constexpr char kClipPictures[] =
    "color=c=0x2040c0:s=160x120:r=20:d=4,drawbox=x=0:y=0:w=iw:h=16:c=white:t=fill";
constexpr char kClipSound[] = "sine=f=440:r=48000:d=4";
// Its last sound block begins after this (blocks are about 21 ms long).
constexpr int64_t kLastSoundFrom = kClipSeconds * 1000 - 50;

// The test files, each group made on first use in the test program (each ffmpeg run costs its
// start-up, and CTest runs every test in a program of its own): the main file, and variants of
// it made in one ffmpeg run per group. Read-only to the tests.
struct TestFiles {
  testsupport::TempDir dir;
  std::string clip = dir / "clip.mp4";
  // Sound variants.
  std::string pcm = dir / "pcm.mkv";    // the engine's own sound format, 44.1 kHz s16
  std::string cut = dir / "cut.mkv";    // cut after 2.5 s (of pictures: to 2.85 s)
  std::string live = dir / "live.mkv";  // written as a live stream: no duration
  // Odd and bad files.
  std::string silent = dir / "silent.mp4";        // no sound
  std::string song = dir / "song.m4a";            // sound with a cover picture, which is no video
  std::string resized = dir / "resized.ts";       // a second, then one at half the picture size
  std::string truncated = dir / "truncated.mkv";  // cut off in the middle of a write
  std::string colon = dir / "talk:1.mp4";         // a name that looks like a protocol
  std::string text = dir / "notes.mp4";           // not a media file
  std::string big = dir / "big.mkv";  // with PCM sound: more than FFmpeg holds of a pipe
  // The main file in other containers, as ffmpeg's muxers write them.
  std::string mkv = dir / "clip.mkv", flv = dir / "clip.flv", ts = dir / "clip.ts";
  // Two recordings joined byte for byte: the stamps jump back to the start, or 16 s ahead.
  std::string back = dir / "back.ts", ahead = dir / "ahead.ts";
  // The main file in MPEG-TS with no sound from 1 s to 2.5 s.
  std::string gap = dir / "gap.ts";
};

enum class Group { kClip, kSound, kOdd, kContainers };

// Writes the files one after the other into path, byte for byte.
bool Join(const std::string& path, const std::vector<std::string>& files) {
  std::string bytes;
  for (const std::string& file : files) bytes += testsupport::ReadFile(file);
  return !bytes.empty() && testsupport::WriteFile(path, bytes);
}

// The files with group made; null when making them failed (reported).
const TestFiles* Files(Group group = Group::kClip) {
  static TestFiles f;  // removed with its folder when the program ends
  // One output per line; clang-format would put each word on its own.
  // clang-format off
  static const bool clip =
      Ffmpeg({"-f", "lavfi", "-i", kClipPictures, "-f", "lavfi", "-i", kClipSound, "-ac", "2",
              "-c:v", "libx264", "-preset", "veryfast", "-g", "20", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-shortest", f.clip});
  static bool sound = false, odd = false, containers = false;
  if (group == Group::kSound && clip && !sound) {
    sound = Ffmpeg({"-i", f.clip,
                    "-map", "0", "-c:v", "copy", "-c:a", "pcm_s16le", "-ar", "44100", f.pcm,
                    "-map", "0", "-t", "2.5", "-c:v", "copy", "-c:a", "pcm_s16le", f.cut,
                    "-map", "0", "-c", "copy", "-live", "1", f.live});
  }
  if (group == Group::kOdd && clip && !odd) {
    const std::string first = f.dir / "first.ts", second = f.dir / "second.ts";
    const std::string parts = f.dir / "parts.txt";
    odd = Ffmpeg({"-i", f.clip, "-f", "lavfi", "-i", "color=c=red:s=32x32:d=0.1",
                  "-map", "0:v", "-c", "copy", f.silent,
                  "-map", "0:a", "-map", "1:v", "-frames:v", "1", "-c:a", "copy", "-c:v", "png",
                      "-disposition:v", "attached_pic", f.song,
                  "-map", "0", "-t", "1", "-c:v", "copy", "-c:a", "mp2", first,
                  "-map", "0", "-ss", "2", "-t", "1", "-vf", "scale=80:60", "-c:v", "libx264",
                      "-preset", "ultrafast", "-c:a", "mp2", second,
                  "-map", "0", "-c", "copy", f.truncated,
                  "-map", "0", "-c:v", "copy", "-c:a", "pcm_s16le", f.big}) &&
          testsupport::WriteFile(parts, "file 'first.ts'\nfile 'second.ts'\n") &&
          // The MPEG-TS pictures carry their parameters in the stream, so the size can change.
          Ffmpeg({"-f", "concat", "-i", parts, "-c", "copy", f.resized}) &&
          testsupport::WriteFile(f.text, "not a media file\n");
    if (odd) {
      std::filesystem::resize_file(f.truncated, std::filesystem::file_size(f.truncated) * 6 / 10);
      std::filesystem::copy_file(f.clip, f.colon);
    }
  }
  if (group == Group::kContainers && clip && !containers) {
    const std::string later = f.dir / "later.ts";
    const std::string before = f.dir / "before.ts", after = f.dir / "after.ts";
    const std::string gapSound = f.dir / "gap-sound.ts";
    containers =
        Ffmpeg({"-i", f.clip,
                "-map", "0", "-c", "copy", f.mkv,
                "-map", "0", "-c", "copy", f.flv,
                "-map", "0", "-c", "copy", f.ts,
                "-map", "0", "-c", "copy", "-output_ts_offset", "20", later,
                "-map", "0:a", "-t", "1", "-c", "copy", "-f", "mpegts", before,
                "-map", "0:a", "-ss", "2.5", "-c", "copy", "-output_ts_offset", "2.5",
                    "-f", "mpegts", after}) &&
        Join(f.back, {f.ts, f.ts}) && Join(f.ahead, {f.ts, later}) &&
        Join(gapSound, {before, after}) &&
        Ffmpeg({"-copyts", "-i", f.ts, "-i", gapSound, "-map", "0:v", "-map", "1:a", "-c", "copy",
                f.gap});
  }
  // clang-format on
  const bool made = group == Group::kClip    ? clip
                    : group == Group::kSound ? sound
                    : group == Group::kOdd   ? odd
                                             : containers;
  return made ? &f : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The clock and the listener

// Time that moves only when the delivery thread sleeps, at once, up to a limit the test sets; a
// sleep beyond the limit holds the thread there. So once RunTo(t) returns, everything due by t
// has been handed on and nothing later.
class HeldClock : public IClock {
 public:
  static constexpr uint64_t kStart = 1000;

  uint64_t NowMs() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntilMs(uint64_t deadline) override {
    std::unique_lock lock(mu_);
    if (deadline <= limit_) {
      now_ = std::max(now_, deadline);
      return;
    }
    now_ = std::max(now_, limit_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, milliseconds(50), [&] { return limit_ > now_; });
    held_ = false;
  }
  // Lets time run to t; true once the decode thread is held there.
  bool RunTo(uint64_t t) {
    std::unique_lock lock(mu_);
    limit_ = t;
    held_ = false;
    changed_.notify_all();
    return changed_.wait_for(lock, seconds(20), [&] { return held_ && now_ == limit_; });
  }
  // Lets time run freely (to the end of a file).
  void Free() {
    std::lock_guard lock(mu_);
    limit_ = UINT64_MAX / 2;
    changed_.notify_all();
  }
  // Moves time on by ms at once, as if everything stood still meanwhile.
  void Advance(uint64_t ms) {
    std::lock_guard lock(mu_);
    now_ += ms;
    limit_ = std::max(limit_, now_);
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t now_ = kStart;
  uint64_t limit_ = kStart;
  bool held_ = false;
};

struct Picture {
  int64_t pts;
  BITMAPINFOHEADER header;
  int size;
  uint64_t at;  // the clock's time when it was handed on
};
struct SoundBlock {
  int64_t pts;
  int samples;
  uint64_t at;
};

// Records what the source delivers and says, from its threads.
class Listener : public ITuvoCaptureNotify {
 public:
  // clock: read at each picture and sound block; null: times are 0.
  explicit Listener(IClock* clock = nullptr) : clock_(clock) {}
  // Runs inside the end-of-file callback, before the end is counted; set before playing.
  std::function<void()> onComplete;

  void OnTuvoCapturePlayComplete() override {
    if (onComplete) onComplete();
    std::lock_guard lock(mu_);
    ++completions_;
    changed_.notify_all();
  }
  void Reserved() override {}
  bool OnVideoFrame(const BITMAPINFOHEADER* format, const uint8_t* data, int length,
                    int64_t pts) override {
    std::lock_guard lock(mu_);
    pictures_.push_back({pts, *format, length, Now()});
    last_.assign(data, data + length);
    changed_.notify_all();
    return true;
  }
  int OnAudioData(const WAVEFORMATEX* format, const uint8_t*, int length, int64_t pts) override {
    std::lock_guard lock(mu_);
    sound_.push_back(pts);
    blocks_.push_back({pts, length / 4, Now()});
    soundBytes_ += length;
    soundFormat_ = *format;
    changed_.notify_all();
    return 0;
  }
  void OnTuvoCaptureStatus(int category, int code, int status, const wchar_t* message) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(category, 14);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(status, 53);
    statuses_.push_back(WideToUtf8(message));
  }

  // Waits (bounded) until count pictures have come.
  bool WaitForPictures(size_t count, milliseconds deadline = seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return pictures_.size() >= count; });
  }
  // Waits (bounded) until the latest sound block is stamped pts or later.
  bool WaitForSoundFrom(int64_t pts, milliseconds deadline = seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline,
                             [&] { return !sound_.empty() && sound_.back() >= pts; });
  }
  bool WaitForCompletion(milliseconds deadline = seconds(20), int count = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return completions_ >= count; });
  }
  std::vector<int64_t> PicturePts() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (const Picture& p : pictures_) out.push_back(p.pts);
    return out;
  }
  std::vector<Picture> Pictures() {
    std::lock_guard lock(mu_);
    return pictures_;
  }
  std::vector<uint8_t> LastPicture() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<int64_t> SoundPts() {
    std::lock_guard lock(mu_);
    return sound_;
  }
  std::vector<SoundBlock> Blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  int64_t SoundBytes() {
    std::lock_guard lock(mu_);
    return soundBytes_;
  }
  WAVEFORMATEX SoundFormat() {
    std::lock_guard lock(mu_);
    return soundFormat_;
  }
  int Completions() {
    std::lock_guard lock(mu_);
    return completions_;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  uint64_t Now() { return clock_ != nullptr ? clock_->NowMs() : 0; }

  IClock* const clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
  std::vector<SoundBlock> blocks_;
  std::vector<uint8_t> last_;
  std::vector<int64_t> sound_;
  int64_t soundBytes_ = 0;
  WAVEFORMATEX soundFormat_{};
  int completions_ = 0;
  std::vector<std::string> statuses_;
};

struct SourceReleaser {
  void operator()(TuvoCapture* s) const { s->Release(); }
};
using SourcePtr = std::unique_ptr<TuvoCapture, SourceReleaser>;

SourcePtr Open(Listener* listener, const std::string& path, int width, int height, int fps,
               IClock* clock) {
  return SourcePtr(new TuvoCapture(listener, path.c_str(), width, height, fps, clock));
}

// The pictures due in the first `ms` of a pass at 10 per second: stamps 0, 100, ... (The rate
// filter gives each one once the file's next picture, 50 ms on, has come; ms ends in 50.)
size_t PicturesDueWithin(uint64_t ms) { return ms / 100 + 1; }

class MediaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EngineLogDir();
    ASSERT_NE(Files(), nullptr);
    clip_ = Files()->clip;
  }

  // Opens the main file on clock_ and plays its first second: 10 pictures, stamped up to 900.
  void PlayFirstSecond() {
    source_ = Open(&listener_, clip_, 320, 240, kClipFps, &clock_);
    ASSERT_TRUE(source_->Play());
    ASSERT_TRUE(clock_.RunTo(HeldClock::kStart + 950));
    ASSERT_TRUE(listener_.WaitForPictures(PicturesDueWithin(950)))
        << ::testing::PrintToString(listener_.PicturePts());
  }

  std::string clip_;
  HeldClock clock_;
  Listener listener_;
  SourcePtr source_;  // last: released before the clock and the listener
};

// ---------------------------------------------------------------------------------------------

// Pictures and sound of a whole file, and its one end message. The 4:3 picture sits in a 16:9
// box between black bars of equal width, its white band on top.
TEST_F(MediaFile, DeliversFittedPicturesAndEngineSoundToTheEnd) {
  struct Case {
    const char* name;
    std::string path;
  };
  // The engine's own sound format passes through unconverted.
  const TestFiles* files = Files(Group::kSound);
  ASSERT_NE(files, nullptr);
  for (const Case& c :
       {Case{"H.264 and 48 kHz AAC", clip_}, Case{"44.1 kHz 16-bit PCM", files->pcm}}) {
    SCOPED_TRACE(c.name);
    HeldClock clock;
    Listener listener;
    SourcePtr source = Open(&listener, c.path, 320, 180, kClipFps, &clock);
    ASSERT_EQ(source->GetState(), TuvoCapture::kOpened);
    ASSERT_TRUE(source->Play());
    clock.Free();
    ASSERT_TRUE(listener.WaitForCompletion());
    // What was queued before the end is handed on even though the other kind has ended.
    ASSERT_TRUE(listener.WaitForPictures(kClipFps * kClipSeconds))
        << ::testing::PrintToString(listener.PicturePts());
    ASSERT_TRUE(listener.WaitForSoundFrom(kLastSoundFrom));
    EXPECT_TRUE(source->Stop());

    const std::vector<Picture> pictures = listener.Pictures();
    ASSERT_EQ(pictures.size(), static_cast<size_t>(kClipFps * kClipSeconds));
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].pts, static_cast<int64_t>(i) * 100);
      const BITMAPINFOHEADER& h = pictures[i].header;
      EXPECT_EQ(h.biWidth, 320);
      EXPECT_EQ(h.biHeight, 180);
      EXPECT_EQ(h.biBitCount, 24);
      EXPECT_EQ(h.biSize + h.biPlanes + h.biCompression + h.biSizeImage, 0u);
      EXPECT_EQ(pictures[i].size, 320 * 180 * 3);
    }
    // 160x120 in 320x180 fits as 240x180: 40 black columns on either side.
    const std::vector<uint8_t> p = listener.LastPicture();
    auto at = [&](int x, int y) { return &p[(static_cast<size_t>(y) * 320 + x) * 3]; };
    for (int y : {0, 90, 179}) {
      for (int x : {0, 39, 280, 319}) {
        EXPECT_EQ(at(x, y)[0] + at(x, y)[1] + at(x, y)[2], 0) << x << "," << y;
      }
      EXPECT_GT(at(41, y)[0], 100) << "picture starts at column 40";
      EXPECT_GT(at(278, y)[0], 100) << "picture ends at column 279";
    }
    // The band covers 16 of 120 rows, 24 of 180 once fitted: white above, blue below.
    EXPECT_GT(at(160, 5)[1], 200);
    EXPECT_LT(at(160, 100)[1], 120);
    EXPECT_GT(at(160, 100)[0], 150);

    const WAVEFORMATEX f = listener.SoundFormat();
    EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(f.nChannels, 2);
    EXPECT_EQ(f.nSamplesPerSec, 44100u);
    EXPECT_EQ(f.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(f.nBlockAlign, 4);
    EXPECT_EQ(f.wBitsPerSample, 16);
    EXPECT_NEAR(listener.SoundBytes() / 4.0, 44100.0 * kClipSeconds, 44100 * kClipSeconds * 0.05);
    EXPECT_EQ(listener.Completions(), 1);
  }
}

// Every container plays at 1x, however its muxer groups the sound (MPEG-TS as ffmpeg writes it
// holds a third of a second of it in one packet, behind the pictures it goes with): each picture
// is handed on when its stamp is due, with the sound of the same time, from one instant on (the
// sound codec's priming before the first picture is not played).
TEST_F(MediaFile, EveryContainerPlaysPicturesAndSoundAtTheirTime) {
  const TestFiles* files = Files(Group::kContainers);
  ASSERT_NE(files, nullptr);
  for (const std::string& path : {clip_, files->mkv, files->flv, files->ts}) {
    SCOPED_TRACE(path);
    HeldClock clock;
    Listener listener(&clock);
    SourcePtr source = Open(&listener, path, 320, 240, kClipFps, &clock);
    ASSERT_TRUE(source->Play());
    ASSERT_TRUE(clock.RunTo(HeldClock::kStart + 2050));
    ASSERT_TRUE(listener.WaitForPictures(PicturesDueWithin(2050)))
        << ::testing::PrintToString(listener.PicturePts());
    const std::vector<Picture> pictures = listener.Pictures();
    const std::vector<SoundBlock> blocks = listener.Blocks();
    ASSERT_EQ(pictures.size(), PicturesDueWithin(2050));
    for (const Picture& p : pictures) {
      EXPECT_EQ(static_cast<int64_t>(p.at - HeldClock::kStart), p.pts - pictures[0].pts);
    }
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].pts, pictures[0].pts);
    EXPECT_EQ(blocks[0].at, pictures[0].at);
    int64_t samples = 0;
    for (const SoundBlock& b : blocks) samples += b.samples;
    EXPECT_NEAR(samples, 44100 * 2.05, 1100);  // give or take a block
  }
}

// At the end with looping on the file plays again from the start, pictures and sound, without an
// end message; with looping off again it ends once. Each pass has every picture (an MPEG-TS file
// found again by time would lose its first ones), starts with its first picture and sound on one
// instant, just where the pass before ended, and holds exactly its pictures' span of sound:
// nothing drifts from pass to pass.
TEST_F(MediaFile, LoopsWithPicturesAndSoundUntilLoopingEnds) {
  const TestFiles* files = Files(Group::kContainers);
  ASSERT_NE(files, nullptr);
  constexpr size_t kPass = kClipFps * kClipSeconds;  // pictures
  for (const std::string& path : {clip_, files->ts}) {
    SCOPED_TRACE(path);
    HeldClock clock;
    Listener listener(&clock);
    SourcePtr source = Open(&listener, path, 320, 240, kClipFps, &clock);
    source->SetLoop(true);
    ASSERT_TRUE(source->Play());
    // Two and a half passes.
    ASSERT_TRUE(clock.RunTo(HeldClock::kStart + 2 * kClipSeconds * 1000 + 500));
    ASSERT_TRUE(listener.WaitForPictures(2 * kPass + 5))
        << ::testing::PrintToString(listener.PicturePts());
    EXPECT_EQ(listener.Completions(), 0);
    source->SetLoop(false);
    clock.Free();
    ASSERT_TRUE(listener.WaitForCompletion());
    EXPECT_TRUE(source->Stop());
    EXPECT_EQ(listener.Completions(), 1);

    const std::vector<Picture> pictures = listener.Pictures();
    ASSERT_EQ(pictures.size(), 3 * kPass) << ::testing::PrintToString(listener.PicturePts());
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].pts - pictures[0].pts, static_cast<int64_t>(i % kPass) * 100) << i;
    }
    const std::vector<SoundBlock> blocks = listener.Blocks();
    std::vector<size_t> passStarts{0};
    for (size_t i = 1; i < blocks.size(); ++i) {
      if (blocks[i].pts < blocks[i - 1].pts) passStarts.push_back(i);
    }
    ASSERT_EQ(passStarts.size(), 3u);
    for (size_t pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      const Picture& first = pictures[pass * kPass];
      EXPECT_EQ(first.at, HeldClock::kStart + pass * kClipSeconds * 1000);
      EXPECT_EQ(blocks[passStarts[pass]].at, first.at);
      EXPECT_EQ(blocks[passStarts[pass]].pts, first.pts);
      const size_t end = pass + 1 < 3 ? passStarts[pass + 1] : blocks.size();
      int64_t samples = 0;
      for (size_t i = passStarts[pass]; i < end; ++i) samples += blocks[i].samples;
      EXPECT_EQ(samples, 44100 * kClipSeconds);
    }
  }
}

// Stamps that jump back (two recordings joined) or far ahead: both halves play in full, each
// picture one frame after the last, each half's sound from its first picture on, and the gap is
// not waited out.
TEST_F(MediaFile, PlaysOnOverJumpsInTheFilesStamps) {
  const TestFiles* files = Files(Group::kContainers);
  ASSERT_NE(files, nullptr);
  struct Case {
    const char* name;
    std::string path;
    int64_t jump;  // how far the second half's stamps lie from the first's
  };
  for (const Case& c : {Case{"back", files->back, 0}, Case{"ahead", files->ahead, 20000}}) {
    SCOPED_TRACE(c.name);
    HeldClock clock;
    Listener listener(&clock);
    SourcePtr source = Open(&listener, c.path, 320, 240, kClipFps, &clock);
    ASSERT_TRUE(source->Play());
    clock.Free();
    ASSERT_TRUE(listener.WaitForCompletion());
    const std::vector<Picture> pictures = listener.Pictures();
    const std::vector<SoundBlock> blocks = listener.Blocks();
    constexpr size_t kHalf = kClipFps * kClipSeconds;
    ASSERT_EQ(pictures.size(), 2 * kHalf) << ::testing::PrintToString(listener.PicturePts());
    // The second half shows its own stamps, from about where the jump put them.
    EXPECT_NEAR(pictures[kHalf].pts - pictures[0].pts, c.jump, 200);
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].at - pictures[0].at, i * 100) << i;
      const size_t first = i < kHalf ? 0 : kHalf;
      EXPECT_EQ(pictures[i].pts - pictures[first].pts, static_cast<int64_t>(i - first) * 100) << i;
    }
    int64_t samples = 0;
    size_t second = 0;  // the second half's first sound block
    for (size_t i = 0; i < blocks.size(); ++i) {
      samples += blocks[i].samples;
      if (second == 0 && i > 0 && std::llabs(blocks[i].pts - blocks[i - 1].pts) > 1000) {
        second = i;
      }
    }
    EXPECT_EQ(samples, 2 * 44100 * kClipSeconds);
    ASSERT_GT(second, 0u);
    EXPECT_EQ(blocks[second].at, pictures[kHalf].at);
    EXPECT_EQ(blocks[second].pts, pictures[kHalf].pts);
  }
}

// A gap of a second and a half in the sound alone, with its last sound before the gap stored
// next to the pictures after it: the pictures go on evenly, and the sound after the gap is in
// step with them.
TEST_F(MediaFile, PlaysOnOverAGapInTheSound) {
  const TestFiles* files = Files(Group::kContainers);
  ASSERT_NE(files, nullptr);
  HeldClock clock;
  Listener listener(&clock);
  SourcePtr source = Open(&listener, files->gap, 320, 240, kClipFps, &clock);
  ASSERT_TRUE(source->Play());
  clock.Free();
  ASSERT_TRUE(listener.WaitForCompletion());
  const std::vector<Picture> pictures = listener.Pictures();
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kClipFps * kClipSeconds));
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].at - pictures[0].at, i * 100) << i;
  }
  const std::vector<SoundBlock> blocks = listener.Blocks();
  size_t after = 0;
  while (after < blocks.size() && blocks[after].pts < pictures[0].pts + 2000) ++after;
  ASSERT_LT(after, blocks.size());
  const Picture& with = pictures[(blocks[after].pts - pictures[0].pts) / 100];
  EXPECT_EQ(blocks[after].at - with.at, static_cast<uint64_t>(blocks[after].pts - with.pts));
}

// A seek lands on its whole second, forward and back, and pictures go on from there at their
// rate: no burst of old pictures, no gap.
TEST_F(MediaFile, SeeksLandOnTheWholeSecondWithoutBurstOrGap) {
  ASSERT_NO_FATAL_FAILURE(PlayFirstSecond());
  uint64_t t = HeldClock::kStart + 950;

  struct Step {
    int64_t seekMs, landsAt;
  };
  for (const Step step : {Step{2500, 2000}, Step{300, 0}, Step{3999, 3000}}) {
    SCOPED_TRACE(step.seekMs);
    const size_t before = listener_.PicturePts().size();
    EXPECT_TRUE(source_->Seek(step.seekMs));
    t += 950;
    ASSERT_TRUE(clock_.RunTo(t));
    // One second of pictures after the seek: exactly those due, from the landing on.
    ASSERT_TRUE(listener_.WaitForPictures(before + PicturesDueWithin(950)))
        << ::testing::PrintToString(listener_.PicturePts());
    const std::vector<int64_t> pts = listener_.PicturePts();
    ASSERT_EQ(pts.size(), before + PicturesDueWithin(950));
    for (size_t i = before; i < pts.size(); ++i) {
      EXPECT_EQ(pts[i], step.landsAt + static_cast<int64_t>(i - before) * 100);
    }
  }
  EXPECT_EQ(listener_.Completions(), 0);
}

// While paused nothing is delivered; Play goes on from the same picture at the same pace. A seek
// while paused is carried out once playing resumes.
TEST_F(MediaFile, PausedPlaybackResumesWhereItStopped) {
  ASSERT_NO_FATAL_FAILURE(PlayFirstSecond());
  uint64_t t = HeldClock::kStart + 950;

  EXPECT_TRUE(source_->Pause());
  EXPECT_TRUE(source_->Pause());  // a second pause changes nothing
  t += 5000;
  ASSERT_TRUE(clock_.RunTo(t));
  EXPECT_FALSE(listener_.WaitForPictures(11, milliseconds(200)));
  EXPECT_TRUE(source_->Play());
  t += 1000;
  ASSERT_TRUE(clock_.RunTo(t));
  ASSERT_TRUE(listener_.WaitForPictures(20)) << ::testing::PrintToString(listener_.PicturePts());
  std::vector<int64_t> pts = listener_.PicturePts();
  ASSERT_EQ(pts.size(), 20u);
  EXPECT_EQ(pts[10], 1000);
  EXPECT_EQ(pts[19], 1900);

  EXPECT_TRUE(source_->Pause());
  EXPECT_TRUE(source_->Seek(3000));
  t += 1000;
  ASSERT_TRUE(clock_.RunTo(t));
  EXPECT_TRUE(source_->Play());
  t += 450;
  ASSERT_TRUE(clock_.RunTo(t));
  ASSERT_TRUE(listener_.WaitForPictures(25)) << ::testing::PrintToString(listener_.PicturePts());
  pts = listener_.PicturePts();
  ASSERT_EQ(pts.size(), 25u);
  EXPECT_EQ(pts[20], 3000);
  EXPECT_EQ(pts[24], 3400);
}

// Stop ends both threads promptly mid-play; Play after Stop goes on from where the file was, in
// the output size set meanwhile.
TEST_F(MediaFile, StopsPromptlyAndPlaysOnInANewSize) {
  Listener listener;
  SourcePtr source = Open(&listener, clip_, 320, 240, kClipFps, nullptr);
  ASSERT_TRUE(source->Play());
  ASSERT_TRUE(listener.WaitForPictures(3)) << ::testing::PrintToString(listener.PicturePts());
  // A new size waits for the next start of decoding.
  EXPECT_EQ(source->SetOutputSize(640, 360), 360);
  ASSERT_TRUE(listener.WaitForPictures(5)) << ::testing::PrintToString(listener.PicturePts());
  EXPECT_EQ(listener.Pictures().back().header.biWidth, 320);

  const auto stopping = steady_clock::now();
  EXPECT_TRUE(source->Stop());
  EXPECT_LT(steady_clock::now() - stopping, milliseconds(200));
  EXPECT_FALSE(source->Stop());
  const size_t delivered = listener.Pictures().size();
  EXPECT_EQ(listener.Statuses().back(), "stop,vsize:0,asize:0");

  ASSERT_TRUE(source->Play());
  ASSERT_TRUE(listener.WaitForPictures(delivered + 2))
      << ::testing::PrintToString(listener.PicturePts());
  const std::vector<Picture> pictures = listener.Pictures();
  EXPECT_GT(pictures[delivered].pts, pictures[delivered - 1].pts);
  EXPECT_EQ(pictures.back().header.biWidth, 640);
  EXPECT_EQ(pictures.back().size, 640 * 360 * 3);
}

// The host may stop the file from inside the end-of-file callback and play it again there or
// later: the file then plays again from its start, to a second end.
TEST_F(MediaFile, StopAndPlayAfterTheEndPlayTheFileAgain) {
  struct Case {
    const char* name;
    bool playInCallback;
  };
  for (const Case& c : {Case{"both in the callback", true}, Case{"play afterwards", false}}) {
    SCOPED_TRACE(c.name);
    HeldClock clock;
    Listener listener;
    SourcePtr source = Open(&listener, clip_, 320, 240, kClipFps, &clock);
    std::atomic<int> ends{0};
    std::atomic<bool> stopped{false}, played{false};
    listener.onComplete = [&] {
      if (ends++ > 0) return;
      stopped = source->Stop();
      if (c.playInCallback) played = source->Play();
    };
    ASSERT_TRUE(source->Play());
    clock.Free();
    ASSERT_TRUE(listener.WaitForCompletion());
    if (!c.playInCallback) played = source->Play();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(played);
    ASSERT_TRUE(listener.WaitForCompletion(seconds(20), 2));
    ASSERT_TRUE(listener.WaitForSoundFrom(kLastSoundFrom));
    EXPECT_TRUE(source->Stop());

    // Two passes from the start, the second whole. (Stopping drops what the first still had
    // queued.)
    std::vector<int64_t> whole(kClipFps * kClipSeconds);
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<int64_t>(i) * 100;
    std::vector<int64_t> pts;
    auto secondPassWhole = [&] {
      pts = listener.PicturePts();
      return std::count(pts.begin(), pts.end(), 0) == 2 && pts.size() > whole.size() &&
             std::equal(whole.begin(), whole.end(), pts.end() - whole.size());
    };
    EXPECT_TRUE(testsupport::WaitUntil(secondPassWhole, seconds(20)))
        << ::testing::PrintToString(pts);
    EXPECT_EQ(listener.Completions(), 2);
  }
}

TEST_F(MediaFile, DurationIsInWholeSecondsOrAbsent) {
  // 2.85 s rounds down; a file written as a live stream carries no duration.
  ASSERT_NE(Files(Group::kSound), nullptr);
  const TestFiles& f = *Files(Group::kSound);
  struct Case {
    const char* name;
    std::string path;
    bool known;
    int64_t seconds;
  };
  for (const Case& c :
       {Case{"4 s", clip_, true, 4}, Case{"2.85 s", f.cut, true, 2},
        Case{"no duration", f.live, false, 0}, Case{"no file", f.dir / "missing.mp4", false, 0}}) {
    SCOPED_TRACE(c.name);
    Listener listener;
    SourcePtr source = Open(&listener, c.path, 320, 240, kClipFps, nullptr);
    int64_t first = -1, seconds = -1;
    EXPECT_EQ(source->GetDuration(&first, &seconds), c.known);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(seconds, c.seconds);
  }
}

// Files that cannot be played fail cleanly with their reason; odd ones play to their end.
TEST_F(MediaFile, BadAndOddFilesFailCleanlyOrPlay) {
  ASSERT_NE(Files(Group::kOdd), nullptr);
  const TestFiles& f = *Files(Group::kOdd);
  // A stream read from a pipe cannot be sought (beyond what FFmpeg still holds of it, so the file
  // is larger than that): the loop back to its start fails, and the file ends once instead of
  // reading its end over and over.
  testsupport::TempDir dir;
  const std::string pipe = dir / "pipe.mkv";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string failure;  // the reason reported; empty: it plays to its end
    bool loop = false;
  };
  const std::string missing = f.dir / "missing.mp4";
  const Case kCases[] = {
      {"not a media file", f.text, "Could not open source file " + f.text + "\n"},
      {"no file", missing, "Could not open source file " + missing + "\n"},
      {"a network address", "http://127.0.0.1:9/a.mp4",
       "Could not open source file http://127.0.0.1:9/a.mp4\n"},
      {"no sound", f.silent, "Could not find stream information\n"},
      {"sound with a cover picture", f.song, "Could not find stream information\n"},
      {"picture size changes midway", f.resized, ""},
      {"truncated", f.truncated, ""},
      {"a colon in the name", f.colon, ""},
      {"looping a pipe", pipe, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::ChildProcess feeder;
    if (c.path == pipe) {
      ASSERT_TRUE(feeder.Start({"dd", "if=" + f.big, "of=" + pipe, "status=none"}));
    }
    HeldClock clock;
    Listener listener;
    SourcePtr source = Open(&listener, c.path, 320, 240, kClipFps, &clock);
    source->SetLoop(c.loop);
    if (!c.failure.empty()) {
      EXPECT_EQ(source->GetState(), TuvoCapture::kFailed);
      EXPECT_EQ(listener.Statuses(), std::vector<std::string>{c.failure});
      EXPECT_FALSE(source->Play());
      EXPECT_TRUE(source->Pause());
      EXPECT_EQ(source->GetState(), TuvoCapture::kFailed);
      EXPECT_TRUE(source->Stop());
      continue;
    }
    ASSERT_EQ(source->GetState(), TuvoCapture::kOpened);
    ASSERT_TRUE(source->Play());
    clock.Free();
    ASSERT_TRUE(listener.WaitForCompletion());
    ASSERT_TRUE(listener.WaitForPictures(5)) << ::testing::PrintToString(listener.PicturePts());
    EXPECT_TRUE(source->Stop());
    for (const Picture& p : listener.Pictures()) {
      ASSERT_EQ(p.size, 320 * 240 * 3);
      ASSERT_EQ(p.header.biWidth, 320);
    }
    EXPECT_GT(listener.SoundBytes(), 0);
    EXPECT_EQ(listener.Completions(), 1);
    if (c.loop) {
      EXPECT_LE(listener.Pictures().size(), static_cast<size_t>(kClipFps * kClipSeconds));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The delivery queue on items made by hand

// Sound samples carry their place in the file's sound (samples from stamp 0, the left channel
// its low 16 bits, the right its high ones), so what was cut away shows.
DeliveryQueue::Item Sound(uint32_t pass, int64_t firstSample, int samples) {
  DeliveryQueue::Item item;
  item.kind = DeliveryQueue::kSound;
  item.pass = pass;
  item.pts = firstSample * 1000 / 44100 - (firstSample < 0 ? 1 : 0);  // rounded down
  item.size = samples * 4;
  item.data.reset(new uint8_t[item.size]);
  auto* values = reinterpret_cast<int16_t*>(item.data.get());
  for (int i = 0; i < samples; ++i) {
    const int32_t at = static_cast<int32_t>(firstSample + i);
    values[2 * i] = static_cast<int16_t>(at & 0xffff);
    values[2 * i + 1] = static_cast<int16_t>(at >> 16);
  }
  return item;
}
DeliveryQueue::Item Picture(uint32_t pass, int64_t pts, int64_t ms = 40) {
  DeliveryQueue::Item item;
  item.kind = DeliveryQueue::kPicture;
  item.pass = pass;
  item.pts = pts;
  item.durationUs = ms * 1000;
  return item;
}
DeliveryQueue::Item End(DeliveryQueue::Kind kind, uint32_t pass, int64_t pts) {
  DeliveryQueue::Item item;
  item.kind = kind;
  item.pass = pass;
  item.pts = pts;
  item.end = true;
  return item;
}

struct Delivered {
  char kind;  // 'P' or 'S'
  uint32_t pass;
  int64_t pts;
  uint64_t at;  // after the clock's start
  int samples = 0;
  int32_t first = 0, last = 0;  // the places of a sound block's first and last samples
};

// A delivery queue on a held clock, recording what it hands on.
class Queue {
 public:
  Queue() : queue_(&clock_, [this](const DeliveryQueue::Item& item) { Record(item); }) {
    EXPECT_TRUE(queue_.Start());
  }
  void Push(DeliveryQueue::Item item) {
    EXPECT_TRUE(queue_.Push(std::move(item), [] { return false; }));
  }
  // Sound from sample `from` to `to` of pass, in blocks of at most `block` samples.
  void PushSound(uint32_t pass, int64_t from, int64_t to, int64_t block = 1024) {
    for (int64_t at = from; at < to; at += block) {
      Push(Sound(pass, at, static_cast<int>(std::min(block, to - at))));
    }
  }
  // Pictures every 40 ms from `from` up to `to`.
  void PushPictures(uint32_t pass, int64_t from, int64_t to) {
    for (int64_t pts = from; pts < to; pts += 40) Push(Picture(pass, pts));
  }
  // Pictures every 40 ms over [fromMs, toMs) and sound over samples [from, to) in blocks of 1024,
  // in stamp order as a reader brings them, then the pass's end marks.
  void PushPass(uint32_t pass, int64_t fromMs, int64_t toMs, int64_t from, int64_t to) {
    int64_t pts = fromMs, at = from;
    while (pts < toMs || at < to) {
      if (pts < toMs && (at >= to || pts <= at * 1000 / 44100)) {
        Push(Picture(pass, pts));
        pts += 40;
      } else {
        Push(Sound(pass, at, static_cast<int>(std::min<int64_t>(1024, to - at))));
        at += 1024;
      }
    }
    Push(End(DeliveryQueue::kPicture, pass, toMs));
    Push(End(DeliveryQueue::kSound, pass, to * 1000 / 44100));
  }
  // Waits (bounded) until everything queued was handed on.
  bool Drain() {
    const auto deadline = steady_clock::now() + seconds(10);
    return queue_.WaitUntilDelivered([&] { return steady_clock::now() > deadline; });
  }
  // Waits (bounded) until count items were handed on.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), [&] { return handed_.size() >= count; });
  }
  std::vector<Delivered> Handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }
  HeldClock& clock() { return clock_; }
  DeliveryQueue& queue() { return queue_; }

 private:
  void Record(const DeliveryQueue::Item& item) {
    Delivered h{item.kind == DeliveryQueue::kPicture ? 'P' : 'S', item.pass, item.pts,
                clock_.NowMs() - HeldClock::kStart};
    if (item.kind == DeliveryQueue::kSound) {
      h.samples = item.size / 4;
      const auto* values = reinterpret_cast<const int16_t*>(item.data.get());
      auto place = [&](int i) {
        return static_cast<int32_t>(static_cast<uint16_t>(values[2 * i])) |
               static_cast<int32_t>(values[2 * i + 1]) * 65536;
      };
      if (h.samples > 0) {
        h.first = place(0);
        h.last = place(h.samples - 1);
      }
    }
    std::lock_guard lock(mu_);
    handed_.push_back(h);
    changed_.notify_all();
  }

  HeldClock clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Delivered> handed_;
  DeliveryQueue queue_;  // last: its thread stops before the rest goes
};

std::string Describe(const std::vector<Delivered>& handed) {
  std::string out;
  for (const Delivered& h : handed) {
    out += std::string(1, h.kind) + std::to_string(h.pass) + ":" + std::to_string(h.pts) + "@" +
           std::to_string(h.at) + " ";
  }
  return out;
}

// Each item when its stamp is due; of two due together the earlier first, the picture on a tie;
// a later pass only after the earlier one has ended, on the instant it ends.
TEST(DeliveryQueue, HandsItemsOnInStampOrderWhenDue) {
  Queue q;
  q.clock().Free();
  // 882 samples are 20 ms.
  for (int64_t pts : {0, 40, 80}) q.Push(Picture(1, pts));
  for (int k = 0; k < 6; ++k) q.Push(Sound(1, k * 882, 882));
  q.Push(End(DeliveryQueue::kPicture, 1, 120));
  q.Push(End(DeliveryQueue::kSound, 1, 120));
  q.Push(Picture(2, 500));
  q.Push(Sound(2, 500 * 441 / 10, 2 * 882));
  q.Push(End(DeliveryQueue::kPicture, 2, 540));
  q.Push(End(DeliveryQueue::kSound, 2, 540));
  ASSERT_TRUE(q.Drain());
  EXPECT_EQ(Describe(q.Handed()),
            "P1:0@0 S1:0@0 S1:20@20 P1:40@40 S1:40@40 S1:60@60 P1:80@80 S1:80@80 S1:100@100 "
            "P2:500@120 S2:500@120 ");
}

// A pass lasts from its first picture to its last picture's end, and its sound just as long: the
// codec's priming before the first picture and its padding after the last are cut away, so pass
// after pass the sound neither drifts nor carries over.
TEST(DeliveryQueue, CutsEachPassesSoundToItsPictures) {
  Queue q;
  q.clock().Free();
  constexpr int kPasses = 3;
  for (uint32_t pass = 1; pass <= kPasses; ++pass) {
    // One second of pictures; sound from 1024 samples of priming on to 1000 samples of padding.
    q.PushPass(pass, 0, 1000, -1024, 44100 + 1000);
  }
  ASSERT_TRUE(q.Drain());
  const std::vector<Delivered> handed = q.Handed();
  for (uint32_t pass = 1; pass <= kPasses; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<Delivered> pictures, sound;
    for (const Delivered& h : handed) {
      if (h.pass == pass) (h.kind == 'P' ? pictures : sound).push_back(h);
    }
    ASSERT_EQ(pictures.size(), 25u);
    ASSERT_FALSE(sound.empty());
    const uint64_t start = (pass - 1) * 1000;
    EXPECT_EQ(pictures.front().at, start);
    EXPECT_EQ(sound.front().at, start);
    // Cut at the first picture, to the millisecond of the stamps.
    EXPECT_GE(sound.front().first, 0);
    EXPECT_LT(sound.front().first, 45);
    EXPECT_EQ(sound.back().last, sound.front().first + 44099);
    int samples = 0;
    for (const Delivered& h : sound) samples += h.samples;
    EXPECT_EQ(samples, 44100);
  }
}

// Sound a little short of its pictures' end is made up with silence; sound that goes on well
// beyond them is content, kept whole, and the pass lasts as long as it.
TEST(DeliveryQueue, MakesUpShortSoundAndKeepsLongSound) {
  struct Case {
    const char* name;
    int64_t soundSamples;
    int wantSamples;
    uint64_t nextPassAt;
  };
  for (const Case& c : {Case{"30 ms short", 44100 - 1323, 44100, 1000},
                        Case{"half a second longer", 44100 + 22050, 66150, 1500}}) {
    SCOPED_TRACE(c.name);
    Queue q;
    q.clock().Free();
    q.PushPass(1, 0, 1000, 0, c.soundSamples);
    q.PushPass(2, 0, 40, 0, 1764);
    ASSERT_TRUE(q.Drain());
    int samples = 0;
    uint64_t secondPass = 0;
    for (const Delivered& h : q.Handed()) {
      if (h.pass == 1 && h.kind == 'S') samples += h.samples;
      if (h.pass == 2 && h.kind == 'P') secondPass = h.at;
    }
    EXPECT_EQ(samples, c.wantSamples);
    EXPECT_EQ(secondPass, c.nextPassAt);
  }
}

// Items the reader brings a little late are caught up at once; a real hold-up moves the clock on
// by its length for both kinds, which go on in step from there.
TEST(DeliveryQueue, AStallMovesTheClockForBothKinds) {
  Queue q;
  constexpr int64_t k20Ms = 882;  // samples
  auto sound = [&](int64_t fromMs, int64_t toMs) {
    q.PushSound(1, fromMs / 20 * k20Ms, toMs / 20 * k20Ms, k20Ms);
  };
  q.PushPictures(1, 0, 560);
  sound(0, 500);
  ASSERT_TRUE(q.clock().RunTo(HeldClock::kStart + 470));
  q.clock().Advance(10);  // the last of it on time; then the reader is 10 ms late
  ASSERT_TRUE(q.WaitFor(13 + 25));
  q.clock().Advance(30);
  sound(500, 620);
  q.PushPictures(1, 560, 680);
  ASSERT_TRUE(q.clock().RunTo(HeldClock::kStart + 590));
  q.clock().Advance(10);  // on time again; then the reader is held up for 180 ms
  ASSERT_TRUE(q.WaitFor(38 + 6 + 3));
  q.clock().Advance(200);
  sound(620, 900);
  q.PushPictures(1, 680, 900);
  ASSERT_TRUE(q.clock().RunTo(HeldClock::kStart + 830)) << Describe(q.Handed());
  auto at = [&](char kind, int64_t pts) -> int64_t {
    for (const Delivered& h : q.Handed()) {
      if (h.kind == kind && h.pts == pts) return static_cast<int64_t>(h.at);
    }
    return -1;
  };
  EXPECT_EQ(at('S', 500), 510) << Describe(q.Handed());  // caught up
  EXPECT_EQ(at('P', 520), 520);                          // on time
  EXPECT_EQ(at('S', 600), 600);
  EXPECT_EQ(at('S', 620), 800);  // 180 ms late: the clock moves on by that
  EXPECT_EQ(at('P', 640), 820);
  EXPECT_EQ(at('S', 640), 820);
}

// A kind whose stamps jumped alone (its pass ended, the other's goes on) holds nothing up: what
// comes of the old pass later is handed on at once, and nothing is lost.
TEST(DeliveryQueue, AKindThatJumpedAloneHoldsNothingUp) {
  Queue q;
  q.clock().Free();
  q.PushPictures(1, 0, 200);
  q.PushSound(1, 0, 200 * 441 / 10);
  q.Push(End(DeliveryQueue::kPicture, 1, 200));
  ASSERT_TRUE(q.WaitFor(5 + 9)) << Describe(q.Handed());  // the first 200 ms of the pass
  // A second of the pictures' next pass fills their queue, then more sound of the first pass.
  q.PushPictures(2, 5000, 6000);
  // The reader brings that sound in parts, as a loaded machine lets it: the first lies within
  // the pictures' edge and cannot tell padding from content. While the reader still reads, a
  // full queue or not, the delivery thread waits for the rest rather than cutting what it has.
  q.PushSound(1, 200 * 441 / 10, 260 * 441 / 10);
  testsupport::WaitUntil([&] { return q.queue().Size(DeliveryQueue::kSound) == 0; }, 300ms);
  q.PushSound(1, 260 * 441 / 10, 400 * 441 / 10);
  q.PushPictures(2, 6000, 6400);
  q.Push(End(DeliveryQueue::kPicture, 2, 6400));
  q.Push(End(DeliveryQueue::kSound, 2, -1));
  ASSERT_TRUE(q.Drain()) << Describe(q.Handed());
  int pictures = 0, samples = 0;
  for (const Delivered& h : q.Handed()) {
    if (h.kind == 'P') ++pictures;
    samples += h.samples;
  }
  EXPECT_EQ(pictures, 5 + 35);
  EXPECT_EQ(samples, 400 * 441 / 10);
}

// The single-picture filter: a picture in, the filtered picture out, rows without padding.
TEST(Filter, FiltersSinglePictures) {
  testsupport::EngineLogDir();
  struct Releaser {
    void operator()(IADFilter* f) const { f->Release(); }
  };
  std::unique_ptr<IADFilter, Releaser> filter(CFilter::Create(nullptr));
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->PushFrame("x", 1), -1);  // not built yet
  EXPECT_LT(filter->Init("nosuchfilter", 6, 2, AV_PIX_FMT_BGR24), 0);
  ASSERT_EQ(filter->Init("hflip", 6, 2, AV_PIX_FMT_BGR24), 0);
  std::vector<uint8_t> in(6 * 2 * 3);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  int size = 0;
  std::vector<uint8_t> out(in.size());
  EXPECT_EQ(filter->PullFrame(out.data(), &size), AVERROR(EAGAIN));
  EXPECT_EQ(filter->PushFrame(in.data(), static_cast<int>(in.size()) + 1), AVERROR(EINVAL));
  ASSERT_EQ(filter->PushFrame(in.data(), static_cast<int>(in.size())), 0);
  ASSERT_EQ(filter->PullFrame(out.data(), &size), 0);
  ASSERT_EQ(size, static_cast<int>(in.size()));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 6; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out[(y * 6 + x) * 3 + c], in[(y * 6 + (5 - x)) * 3 + c]);
      }
    }
  }
}

// PullFrame writes no more than the picture Init described: a description that enlarges it is
// refused (and the picture dropped) rather than written past the caller's buffer.
TEST(Filter, PullFrameStaysWithinTheDescribedPicture) {
  testsupport::EngineLogDir();
  struct Releaser {
    void operator()(IADFilter* f) const { f->Release(); }
  };
  struct Case {
    const char* description;
    int wantResult;
    int wantSize;
  };
  const Case kCases[] = {
      {"scale=2:2", 0, 2 * 2 * 3},                // smaller: fits
      {"scale=12:4", AVERROR(EINVAL), 0},         // twice as wide and high
      {"scale=6:2,pad=6:3", AVERROR(EINVAL), 0},  // one row more
  };
  const std::vector<uint8_t> in(6 * 2 * 3, 0x80);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.description);
    std::unique_ptr<IADFilter, Releaser> filter(CFilter::Create(nullptr));
    ASSERT_EQ(filter->Init(c.description, 6, 2, AV_PIX_FMT_BGR24), 0);
    // Exactly the described picture's bytes, so a write past them is a heap overflow.
    std::vector<uint8_t> out(in.size(), 0x55);
    ASSERT_EQ(filter->PushFrame(in.data(), static_cast<int>(in.size())), 0);
    int size = -1;
    EXPECT_EQ(filter->PullFrame(out.data(), &size), c.wantResult);
    EXPECT_EQ(size, c.wantSize);
    if (c.wantResult != 0) {
      EXPECT_EQ(out, std::vector<uint8_t>(in.size(), 0x55));
      EXPECT_EQ(filter->PullFrame(out.data(), &size), AVERROR(EAGAIN));  // dropped, not kept
    }
  }
}

}  // namespace
