// The media-file source on files made by the ffmpeg command line: what it delivers, its loop,
// seek, pause and stop, bad and odd files, the delivery order and the single-picture filter.
// Most tests pace the source by a held clock, so that seconds of a file play in milliseconds and
// every picture due by a given time is known.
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
// and AAC in MP4. The source plays it at 10 pictures per second.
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
};

enum class Group { kClip, kSound, kOdd };

// The files with group made; null when making them failed (reported).
const TestFiles* Files(Group group = Group::kClip) {
  static TestFiles f;  // removed with its folder when the program ends
  // One output per line; clang-format would put each word on its own.
  // clang-format off
  static const bool clip =
      Ffmpeg({"-f", "lavfi", "-i", kClipPictures, "-f", "lavfi", "-i", kClipSound, "-ac", "2",
              "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-shortest", f.clip});
  static bool sound = false, odd = false;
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
  // clang-format on
  const bool made = group == Group::kClip ? clip : group == Group::kSound ? sound : odd;
  return made ? &f : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The clock and the listener

// Time that moves only when the decode thread sleeps, at once, up to a limit the test sets; a
// sleep beyond the limit holds the thread there. So once RunTo(t) returns, everything due by t
// has been made and nothing later.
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
};

// Records what the source delivers and says, from its threads.
class Listener : public ITuvoCaptureNotify {
 public:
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
    pictures_.push_back({pts, *format, length});
    last_.assign(data, data + length);
    changed_.notify_all();
    return true;
  }
  int OnAudioData(const WAVEFORMATEX* format, const uint8_t*, int length, int64_t pts) override {
    std::lock_guard lock(mu_);
    sound_.push_back(pts);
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
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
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

// At the end with looping on the file plays again from the start, pictures and sound, without an
// end message; with looping off again it ends once.
TEST_F(MediaFile, LoopsWithPicturesAndSoundUntilLoopingEnds) {
  HeldClock clock;
  Listener listener;
  SourcePtr source = Open(&listener, clip_, 320, 240, kClipFps, &clock);
  source->SetLoop(true);
  ASSERT_TRUE(source->Play());
  // Two and a half passes.
  ASSERT_TRUE(clock.RunTo(HeldClock::kStart + 2 * kClipSeconds * 1000 + 500));
  ASSERT_TRUE(listener.WaitForPictures(2 * kClipFps * kClipSeconds + 5))
      << ::testing::PrintToString(listener.PicturePts());
  EXPECT_EQ(listener.Completions(), 0);
  source->SetLoop(false);
  clock.Free();
  ASSERT_TRUE(listener.WaitForCompletion());
  ASSERT_TRUE(listener.WaitForPictures(3 * kClipFps * kClipSeconds))
      << ::testing::PrintToString(listener.PicturePts());
  ASSERT_TRUE(listener.WaitForSoundFrom(kLastSoundFrom));
  EXPECT_TRUE(source->Stop());
  EXPECT_EQ(listener.Completions(), 1);

  // Each pass has every picture in order.
  const std::vector<int64_t> pts = listener.PicturePts();
  ASSERT_EQ(pts.size(), static_cast<size_t>(3 * kClipFps * kClipSeconds));
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(pts[i], static_cast<int64_t>(i % (kClipFps * kClipSeconds)) * 100) << i;
  }
  // The sound starts over with each pass, and each pass holds the whole file's sound.
  const std::vector<int64_t> sound = listener.SoundPts();
  std::vector<size_t> passStarts{0};
  for (size_t i = 1; i < sound.size(); ++i) {
    if (sound[i] < sound[i - 1]) passStarts.push_back(i);
  }
  ASSERT_EQ(passStarts.size(), 3u);
  for (size_t pass = 0; pass < 3; ++pass) {
    const size_t end = pass + 1 < 3 ? passStarts[pass + 1] : sound.size();
    EXPECT_LT(sound[passStarts[pass]], 50) << "pass " << pass;
    EXPECT_GE(sound[end - 1], kLastSoundFrom) << "pass " << pass;
  }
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

// Sound goes first only when strictly earlier; a later pass after every item of an earlier one;
// an item that waits alone is handed on all the same.
TEST(DeliveryQueue, HandsItemsOnInTimeStampOrder) {
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::string> order;
  DeliveryQueue queue([&](const DeliveryQueue::Item& item) {
    std::lock_guard lock(mu);
    order.push_back((item.kind == DeliveryQueue::kPicture ? "P" : "S") + std::to_string(item.pass) +
                    ":" + std::to_string(item.pts));
    done.notify_all();
  });
  auto push = [&](DeliveryQueue::Kind kind, uint32_t pass, int64_t pts) {
    DeliveryQueue::Item item;
    item.kind = kind;
    item.pass = pass;
    item.pts = pts;
    ASSERT_TRUE(queue.Push(std::move(item), [] { return false; }));
  };
  for (int64_t pts : {0, 40, 80}) push(DeliveryQueue::kPicture, 1, pts);
  push(DeliveryQueue::kPicture, 2, 0);
  for (int64_t pts : {0, 20, 40, 60, 100}) push(DeliveryQueue::kSound, 1, pts);
  push(DeliveryQueue::kSound, 2, 0);
  push(DeliveryQueue::kSound, 2, 30);
  ASSERT_TRUE(queue.Start());
  const std::vector<std::string> want{"P1:0",  "S1:0",   "S1:20", "P1:40", "S1:40", "S1:60",
                                      "P1:80", "S1:100", "P2:0",  "S2:0",  "S2:30"};
  std::unique_lock lock(mu);
  ASSERT_TRUE(done.wait_for(lock, seconds(5), [&] { return order.size() == want.size(); }));
  EXPECT_EQ(order, want);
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
