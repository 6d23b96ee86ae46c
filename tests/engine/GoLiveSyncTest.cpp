// Screen pictures and live sound in step, end to end: a private 1920x1080 desktop turns white for
// 200 ms once a second while a 1 kHz beep starts at the same instant, in the microphone (a pipe
// source fed in real time) or played into the default sink (the desktop sound). The engine goes
// live with the whole screen through the private RTMP server, and the recording's flashes and
// beeps are paired: the sound may come at most 15 ms before its picture and at most 45 ms after
// it, and the pairs of a run on one device may lie at most 40 ms apart.
// The desktop sound is played by a low-latency player and by one with the sound server's default
// buffer, each alone and beside a microphone that hears quiet noise (the pictures then follow the
// microphone, and the beeps tell how far the desktop sound lies from it); its beeps are measured
// from when they reached the sink's monitor.
// Devices that change while live: headphones plugged in (a new default sink, the players moved to
// it) and a headset (the pipe source) that drops out for 10 s and comes back, each heard again
// within 2 s and in step.
// For runs by hand: CASTORA_SYNC_SECONDS sets how long a run is live (20 s), CASTORA_SYNC_SIZE
// (WxH) its output size and CASTORA_SYNC_SCREEN (WxH) the desktop's; CASTORA_SYNC_FFMPEG=1 has the
// ffmpeg command line publish the screen and the sound the engine would take (the microphone, or
// the sink's monitor alone) instead of the engine, for comparison.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/IVornManager.h"
#include "tests/engine/GoLiveKit.h"
#include "tests/support/MarkReading.h"
#include "tests/support/MarkStimulus.h"
#include "tests/support/PipeSourceFeed.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/X11Scene.h"

namespace {

using namespace std::chrono;

constexpr int kFps = 30;
constexpr int kVideoBitrate = 2500000;
// A key picture every this many seconds: a viewer that joins as the stream starts may begin with
// the second.
constexpr int kKeySeconds = 3;
constexpr uint32_t kDarkDesktop = 0x202020;
constexpr int kSoundRate = 48000;
// The microphone: the daemon's pipe source, by the name the device list gives it; the desktop
// runs keep it as the microphone with nothing written to it.
constexpr wchar_t kPipeMicName[] = L"PipeMicrophone";
// How far sound may be from its picture (seconds; > 0: the sound comes later), and how far the
// pairs of one run may lie apart.
constexpr double kMostAhead = -0.015, kMostBehind = 0.045;
constexpr double kMostSpread = 0.040;
// The mean luma that tells a flash: the white root (235) fills half the desktop, which fills a
// 4:3 picture only in part, between black bars (16); the dark desktop stays below 40.
constexpr double kWhiteAbove = 70;
// A flash whose instant is open by more than this (a busy server's answer), or that came further
// than kMostMarkSkew from its beep's instant (the marks' thread held up), is left out, and so is
// one whose first picture lies further from the one before or after it than a third of an interval
// more than the frame rate says (one lost or late; grabs keep within a few milliseconds of their
// due time otherwise). How many pictures a busy machine loses (its encoder behind a flash's large
// picture, the streamer halving its backlog; its grabs held up) is its load's, not the stamps':
// the run goes on until it has enough marks to measure, and every mark measured is checked. What
// is left of a mark's own doubt is counted in its favour: the flash's instant is open by up to
// kMostFlashDoubt either way, and a picture that shows the screen for longer than an interval (its
// grab came late) may show a flash that came that much later than the instant it counts from.
constexpr double kMostFlashDoubt = 0.003;
constexpr double kMostMarkSkew = 0.006;
constexpr double kMostPictureGap = 1.35 / kFps;
// A lost picture leaves two intervals between the pictures around it, a picture held up less.
constexpr double kLostPictureGap = 1.75 / kFps;
// Of the marks made, at most one and this share may be left out around a picture that came late
// (and not around a lost one): a short run under a sanitizer makes but a few marks. A sanitizer's
// build grabs several times slower, and its grabs come late as much more often: the share is
// scaled by the stage's time scale (seen under ASan beside a busy loop per core: 5 of 8).
constexpr double kMostLeftOutAroundALatePicture = 0.2;
// Of the pictures its schedule holds, the recording may lack this share beside those the streamer
// dropped: grabs fall behind on a busy machine (seen: 17 of 1074 beside a load of 36 on 8 cores).
constexpr double kMostPicturesUnaccounted = 0.05;
// A run goes on until the marks that the viewer's pictures show clearly are as many as a quiet run
// measures of all it makes.
constexpr double kQuietRunMeasured = 0.8;
// A flash shows in the first picture grabbed after it: it lies this far before or after the instant
// that picture counts from (a picture or so, more where grabs were held up; a lost picture before
// it puts it earlier).
constexpr double kFlashShownFrom = -0.010, kFlashShownWithin = 0.060;
// Going live starts the stream, whose time 0 lies this long at most before the call (what the
// sound waits for on its way to the mixer) and before Start returns.
constexpr double kStreamStartsBefore = 0.5;
// A flash lasts this long on the screen, and every picture grabbed meanwhile shows it.
constexpr double kFlashSeconds = 0.2;
// A flash and a beep further apart than this are no pair: under half a second, the marks' period.
constexpr double kPairWithin = 0.45;
// The first mark comes this long after the marks start, which is just before going live: once
// the first pictures are out (a change before the first picture can only be shown with it), as
// the first seconds live are. Every mark counts from there; the last may be cut by Stop.
constexpr double kLeadInSeconds = 1.5;
// How long the ffmpeg command line takes from its start to its first grab, roughly: marks are told
// apart by the second they come in.
constexpr double kFfmpegStartSeconds = 0.2;
// A beep played into the sink reaches its monitor within this long.
constexpr double kPlayerWithin = 1.0;
// The microphone's marks are written in 5 ms blocks; a player writes 20 ms blocks, and the
// low-latency one asks for 10 ms.
constexpr double kMicBlockSeconds = 0.005;
constexpr double kPlayerBlockSeconds = 0.020;
constexpr int kLowLatencyMs = 10;
// The quiet microphone's noise: far below a beep (a beep is read from 12 % of full scale on).
constexpr int kQuietNoise = 300;
// Sound below this (its peak over 10 ms) is silence: well below the quiet noise and tone, well
// above what the encoder leaves of digital silence. A silence that follows a device going away
// begins within kSilenceWithin (what the rings held first goes out).
constexpr int kSilencePeak = 100;
constexpr double kSilenceWithin = 3;
// A device that comes back is heard again within this long.
constexpr double kBackWithin = 2;
// The marks' beeps last this long. One played within kMoveSlack of its player being moved to
// another sink may be cut there or played on both.
constexpr double kBeepSeconds = 0.1;
constexpr double kMoveSlack = 0.1;
// Headphones plugged in while live come this long before they become the default (see DesktopRun).
constexpr double kHeadphonesBefore = 3;

double RunSeconds() {
  const char* text = std::getenv("CASTORA_SYNC_SECONDS");
  const double s = text != nullptr ? std::atof(text) : 0;
#ifdef CASTORA_SANITIZED
  return s > 0 ? s : 8;
#else
  return s > 0 ? s : 20;
#endif
}

void SizeFrom(const char* variable, int* w, int* h) {
  const char* text = std::getenv(variable);
  int sw = 0, sh = 0;
  if (text != nullptr && std::sscanf(text, "%dx%d", &sw, &sh) == 2 && sw > 0 && sh > 0) {
    *w = sw;
    *h = sh;
  }
}

// Half the desktop keeps changing, dark, as a presenter's screen does where a video plays or a
// window moves, so the engine grabs at its full rate: a screen that stays still is grabbed at two
// thirds of it (a 4:3 picture of this desktop, a third of it black bars, at four fifths), and a
// flash is then seen up to 50 ms late whatever the stamps. The flashing root shows beside it.
class ChangingHalf {
 public:
  ChangingHalf(const std::string& display, int width, int height)
      : scene_(display),
        window_(scene_.CreateWindow(RECT{0, 0, width / 2, height}, 0)),
        thread_([this] { Loop(); }) {}
  ~ChangingHalf() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Loop() {
    for (uint32_t i = 0; !stop_; ++i) {
      // Each step changes red by 8 (of 0..56): a grab 33 ms later always differs by 5 or more.
      scene_.Fill(window_, ((i * 8) & 0x38) << 16 | 0x20);
      std::this_thread::sleep_for(milliseconds(15));
    }
  }
  testsupport::X11Scene scene_;
  const uint32_t window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is set
};

void OutputSize(int* w, int* h) { SizeFrom("CASTORA_SYNC_SIZE", w, h); }

bool ByFfmpeg() {
  const char* text = std::getenv("CASTORA_SYNC_FFMPEG");
  return text != nullptr && std::string(text) == "1";
}

// When each picture of a growing FLV file (a viewer's) is shown, read from its tags as they come:
// no decoding, so it can follow a run as it goes.
class PictureTimes {
 public:
  explicit PictureTimes(std::string path) : path_(std::move(path)) {}
  void Update() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    if (offset_ == 0) {
      char header[13];  // the file header and the size of the tag before the first
      if (!in.read(header, sizeof header)) return;
      offset_ = sizeof header;
    }
    for (;;) {
      unsigned char tag[11];
      if (!in.read(reinterpret_cast<char*>(tag), sizeof tag)) return;
      const uint32_t size = uint32_t(tag[1]) << 16 | uint32_t(tag[2]) << 8 | tag[3];
      const uint32_t ms =
          uint32_t(tag[7]) << 24 | uint32_t(tag[4]) << 16 | uint32_t(tag[5]) << 8 | tag[6];
      std::string body(size + 4, '\0');  // and the tag's own size after it
      if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) return;
      offset_ += sizeof tag + body.size();
      // A picture: a video tag with coded pictures in it, not the codec's set-up.
      if (tag[0] == 9 && size >= 2 && body[1] == 1) times_.push_back(ms / 1000.0);
    }
  }
  // The share of pictures that came within `gap` of the one before: a mark is measured when the
  // pictures on both sides of its flash did.
  double Regular(double gap) const {
    size_t regular = 0;
    for (size_t i = 1; i < times_.size(); ++i) regular += times_[i] - times_[i - 1] <= gap;
    return times_.size() > 1 ? static_cast<double>(regular) / double(times_.size() - 1) : 0;
  }

 private:
  const std::string path_;
  size_t offset_ = 0;
  std::vector<double> times_;
};

// A server slow to answer leaves the flash's instant open, and a thread of the marks held up
// between the beep's instant and the flash made them apart: such a mark tells nothing.
bool Clear(const testsupport::MarkStimulus::Mark& mark) {
  return mark.flashWithin <= kMostFlashDoubt &&
         std::abs(mark.flashAt - mark.beepAt) <= kMostMarkSkew;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class GoLiveInStep : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    testsupport::EngineLogDir();
    ASSERT_TRUE(folder_.Enter(tmp_.path()));
    testsupport::PulseServer::Options options;
    options.rate = kSoundRate;
    options.pipeSource = true;
    ASSERT_TRUE(pulse_.Start(options));
    pulse_.ApplyToProcessEnv();
    SizeFrom("CASTORA_SYNC_SCREEN", &screenWidth_, &screenHeight_);
    ASSERT_TRUE(stage_.Start(screenWidth_, screenHeight_, [](int, int) { return kDarkDesktop; }));
  }

  testsupport::ManagerPtr NewManager(const std::string& stream, int width, int height) {
    outWidth_ = width;
    outHeight_ = height;
    testsupport::ManagerPtr m =
        testsupport::NewScreenManager(&host_, stage_.rtmp(), stream, width, height, kFps);
    m->SetVideoParams(width, height, kFps, kVideoBitrate, 0, 29, 29, kKeySeconds * kFps);
    if (!testsupport::SelectMicrophone(m.get(), kPipeMicName)) {
      ADD_FAILURE() << "no pipe microphone";
      return nullptr;
    }
    return m;
  }

  using Marks = std::vector<testsupport::MarkStimulus::Mark>;

  using HeardAfter = std::function<std::vector<double>(const Marks&)>;

  // A sound the marks beep in: written to fd in blocks of blockSeconds, its marks phaseSeconds
  // after those of the run's first sound, with noise of that amplitude between its beeps.
  // heardAfter: for each of its marks, how long after its flash the beep reached the input the
  // engine takes it from (NAN when it was not heard there: such a mark is not looked for).
  struct MarkSound {
    int fd = -1;
    double blockSeconds = kMicBlockSeconds;
    double phaseSeconds = 0;
    int noise = 0;
    HeardAfter heardAfter;
  };
  // A mark made: the sound it beeped in, and how long after its flash its beep was heard.
  struct MadeMark {
    testsupport::MarkStimulus::Mark mark;
    size_t sound = 0;
    double heard = NAN;
  };

  // Goes live with the whole screen for runSeconds_ while the marks run, and pairs the flashes and
  // beeps of the server's recording (kept in recording_) and of what a viewer pulled from it.
  // source: the sound server's name of the input the engine takes the marks' sound from, for
  // ffmpeg to take instead. whileLive, when given, runs on a thread of its own while the stream
  // goes out, from the instant going live was called (steady seconds). Each sound's marks come
  // markPeriod_ apart.
  void CheckRun(IVornManager* m, const std::string& stream, const std::string& source, int soundFd,
                double blockSeconds, const HeardAfter& heardAfter,
                const std::function<void(double calling)>& whileLive = nullptr) {
    CheckRun(m, stream, source, {{soundFd, blockSeconds, 0, 0, heardAfter}}, whileLive);
  }
  void CheckRun(IVornManager* m, const std::string& stream, const std::string& source,
                const std::vector<MarkSound>& sounds,
                const std::function<void(double calling)>& whileLive) {
    std::vector<std::unique_ptr<testsupport::MarkStimulus>> stimuli;
    for (const MarkSound& sound : sounds) {
      testsupport::MarkStimulus::Options options;
      options.display = stage_.display();
      options.soundFd = sound.fd;
      options.rate = kSoundRate;
      options.darkRgb = kDarkDesktop;
      options.blockSeconds = sound.blockSeconds;
      options.periodSeconds = markPeriod_;
      options.leadInSeconds = kLeadInSeconds + sound.phaseSeconds;
      options.noise = sound.noise;
      stimuli.push_back(std::make_unique<testsupport::MarkStimulus>());
      ASSERT_TRUE(stimuli.back()->Start(options));
    }
    const double seconds = runSeconds_;
    const double spacing = markPeriod_ / static_cast<double>(sounds.size());

    // A viewer pulls the stream from the server as it goes out, from before it starts (the server
    // holds a player of a stream not yet published until it is), and keeps its time stamps.
    const std::string viewing = tmp_ / (stream + "-viewer.flv");
    // A busy machine leaves a mark's instant open now and then (the display answers late, or the
    // marks' thread is held up), a player it holds up plays a beep too late to be told apart, and
    // a picture it loses or grabs late leaves the marks around it out: the run goes on until the
    // marks that the viewer's pictures show clearly are as many as a quiet run of its length
    // measures.
    // Every sound's marks made so far, in the order they were made.
    const auto marksMade = [&] {
      std::vector<MadeMark> all;
      for (size_t k = 0; k < sounds.size(); ++k) {
        const Marks made = stimuli[k]->Marks();
        const std::vector<double> heard = sounds[k].heardAfter(made);
        for (size_t i = 0; i < made.size(); ++i) all.push_back({made[i], k, heard[i]});
      }
      std::sort(all.begin(), all.end(), [](const MadeMark& a, const MadeMark& b) {
        return a.mark.flashAt < b.mark.flashAt;
      });
      return all;
    };
    PictureTimes shown(viewing);
    const auto enoughMeasured = [&](steady_clock::time_point) {
      size_t n = 0;
      for (const MadeMark& made : marksMade()) n += Clear(made.mark) && !std::isnan(made.heard);
      shown.Update();
      const double regular = shown.Regular(kMostPictureGap);
      return static_cast<double>(n) * regular * regular >=
             ((seconds - kLeadInSeconds - awaySeconds_) / spacing - 2) * kQuietRunMeasured;
    };
    testsupport::ChildProcess viewer;
    ASSERT_TRUE(
        viewer.Start({"ffmpeg", "-nostdin", "-v", "error", "-i", stage_.rtmp().Url(stream), "-c",
                      "copy", "-copyts", "-flush_packets", "1", "-f", "flv", viewing}));
    const double calling = testsupport::SteadySeconds();
    testsupport::LiveRun run;
    {
      ChangingHalf changing(stage_.display(), screenWidth_, screenHeight_);
      std::thread during;
      if (whileLive) during = std::thread([&] { whileLive(calling); });
      const milliseconds live = duration_cast<milliseconds>(duration<double>(seconds));
      run = ByFfmpeg() ? FfmpegLiveFor(stream, source, live)
                       : testsupport::GoLiveUntil(m, RECT{0, 0, screenWidth_, screenHeight_}, live,
                                                  enoughMeasured, testsupport::Scaled(3 * live));
      if (during.joinable()) during.join();
    }
    for (auto& stimulus : stimuli) stimulus->Stop();
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.stopped);
    std::printf("live %.1f s\n", run.liveSeconds);
    // When Start returned: the stream began while it ran.
    const double started = calling + run.spanSeconds - run.liveSeconds - run.stopTook.count();
    made_ = marksMade();

    const std::string flv = stage_.rtmp().WaitForRecording(stream);
    ASSERT_FALSE(flv.empty()) << stage_.rtmp().errorLog();
    recording_ = flv;
    // The server keeps the viewer waiting for the stream to come back: once its file has stopped
    // growing (each packet is written through at once), it has what the stream sent.
    uintmax_t size = 0;
    auto still = steady_clock::now();
    testsupport::WaitUntil(
        [&] {
          std::error_code ec;
          const uintmax_t now = std::filesystem::file_size(viewing, ec);
          if (now != size) {
            size = now;
            still = steady_clock::now();
          }
          return steady_clock::now() - still > milliseconds(500);
        },
        std::chrono::seconds(5), milliseconds(100));
    viewer.Stop();
    // The viewer keeps the stream's time stamps: the recording, which begins with the stream,
    // tells both files' time 0.
    double timeZero = NAN;
    FilePictures recorded;
    CheckFile("the recording", flv, calling, started, run.liveSeconds, 0, spacing, &timeZero,
              &recordingStart_, &recorded);
    if (HasFatalFailure()) return;
    // A busy machine's stream lacks pictures: those its streamer dropped while the encoder was
    // behind, and the marks around them are left out. It lacks no other: the recording holds every
    // picture the engine says it sent, and it sent all it took but those.
    if (!ByFfmpeg()) {
      testsupport::StreamedPictures streamed;
      ASSERT_TRUE(testsupport::LastStreamedPictures(&streamed));
      std::printf(
          "pictures: %lld pushed, %lld sent, %lld dropped while the encoder was behind, %lld left "
          "at the stop; %zu recorded, %zu lacking between them\n",
          streamed.pushed, streamed.sent, streamed.behind, streamed.left, recorded.count,
          recorded.lacking);
      EXPECT_EQ(streamed.sent, static_cast<long long>(recorded.count));
      EXPECT_EQ(streamed.pushed, streamed.sent + streamed.behind + streamed.left);
      // Grabs keep to an even schedule (a late one is followed by the next sooner): the file lacks
      // the pictures dropped, and few others (grabs that fell behind on a busy machine). A
      // sanitizer's build grabs and scales too slowly to keep it at all.
      if (testsupport::TimeScale() == 1) {
        EXPECT_LE(
            static_cast<double>(recorded.lacking) - static_cast<double>(streamed.behind),
            kMostPicturesUnaccounted * static_cast<double>(recorded.count + recorded.lacking));
      }
    }
    CheckFile("the viewer", viewing, calling, started, run.liveSeconds, kKeySeconds, spacing,
              &timeZero, nullptr, nullptr);
  }

  // How many pictures a file holds, and how many its even schedule lacks between its first and its
  // last.
  struct FilePictures {
    size_t count = 0, lacking = 0;
  };

  // Where a file's time 0 lies on the steady clock, as its flashes tell: each lies a picture or so
  // after the instant its first picture counts from (see kFlashShownFrom), so of the instants from
  // kStreamStartsBefore before going live was called to Start's return, the one that puts the most
  // flashes just that far before their marks is the file's time 0. A busy machine's Start may take
  // so long that a flash's spacing later fits as well: the first of those whose first picture does
  // not show the screen from before the call is taken.
  static double TimeZero(const std::vector<double>& flashes, double firstPicture,
                         const std::vector<MadeMark>& made, double calling, double started) {
    const auto score = [&](double t) {
      int n = 0;
      for (double f : flashes) {
        n += std::any_of(made.begin(), made.end(), [&](const MadeMark& m) {
          const double shownFrom = m.mark.flashAt - (f + t);
          return shownFrom >= kFlashShownFrom && shownFrom <= kFlashShownWithin;
        });
      }
      return n;
    };
    constexpr double kStep = 0.001;
    int best = -1;
    double from = NAN, to = NAN;  // the first stretch of instants with the best score
    for (double t = calling - kStreamStartsBefore; t <= started + kStep / 2; t += kStep) {
      if (firstPicture + t < calling - kFlashShownWithin) continue;
      const int n = score(t);
      if (n > best) {
        best = n;
        from = to = t;
      } else if (n == best && to >= t - 1.5 * kStep) {
        to = t;
      }
    }
    return (from + to) / 2;
  }

  // Pairs a file's flashes and beeps of the marks made (made_) and checks them (see CheckRun);
  // calling and started: when going live was called and when Start returned (steady seconds);
  // lived: how long the run was live. The file may begin up to lateSeconds into the stream; a flash
  // comes every spacing seconds. timeZero: the file's time 0 on the steady clock (NAN: found from
  // the file's flashes and set). start, when given: the instant its sound counts from, as its
  // flashes tell it, and then what the file's marks were is kept (recordingPairs_,
  // recordingLeftOut_); held, when given: the pictures the file holds.
  void CheckFile(const char* what, const std::string& flv, double calling, double started,
                 double lived, double lateSeconds, double spacing, double* timeZero, double* start,
                 FilePictures* held) {
    SCOPED_TRACE(what);
    std::printf("%s:\n", what);
    if (start != nullptr) {
      recordingPairs_.clear();
      recordingLeftOut_.clear();
    }
    const std::vector<MadeMark>& made = made_;
    const testsupport::MarkReading reading = testsupport::ReadMarks(flv);
    ASSERT_TRUE(reading.error.empty()) << reading.error;
    ASSERT_FALSE(reading.pictures.empty());
    const std::vector<testsupport::PictureLevel>& pictures = reading.pictures;
    if (held != nullptr) {
      // As many as the intervals from its first picture to its last, less those lost.
      held->count = pictures.size();
      const double slots = std::round((pictures.back().t - pictures.front().t) * kFps) + 1;
      held->lacking = static_cast<size_t>(std::max(0.0, slots - static_cast<double>(held->count)));
    }
    const std::vector<double> onsets = testsupport::FlashOnsets(pictures, kWhiteAbove);
    if (std::isnan(*timeZero)) {
      *timeZero = TimeZero(onsets, pictures.front().t, made, calling, started);
    }
    const double t0 = *timeZero;
    // The stretch of the file whose marks count: the last may be cut by Stop, and a file that
    // begins during a flash (a viewer that joins at a key picture) does not show when it began.
    const auto counts = [&](double t) { return t > pictures.front().t && t <= lived - 1; };
    // Each flash of the file is the mark made nearest to it: its beep belongs where the mark
    // was heard, which for a player lies further off than the next flash.
    std::vector<int> flashOf(made.size(), -1);
    for (size_t i = 0; i < onsets.size(); ++i) {
      const auto nearest =
          std::min_element(made.begin(), made.end(), [&](const MadeMark& a, const MadeMark& b) {
            return std::abs(a.mark.flashAt - t0 - onsets[i]) <
                   std::abs(b.mark.flashAt - t0 - onsets[i]);
          });
      if (nearest != made.end()) flashOf[size_t(nearest - made.begin())] = static_cast<int>(i);
    }
    // The widest space between two pictures that reaches into [from, to].
    const auto widestGap = [&](double from, double to) {
      double widest = 0;
      for (size_t i = 1; i < pictures.size(); ++i) {
        if (pictures[i].t >= from && pictures[i - 1].t <= to) {
          widest = std::max(widest, pictures[i].t - pictures[i - 1].t);
        }
      }
      return widest;
    };
    // A mark left out around a gap wider than kMostPictureGap: a picture was lost there (the
    // streamer's drops, which it accounts for; see CheckRun), or one came late.
    size_t aroundALostPicture = 0, aroundALatePicture = 0;
    const auto leftOutAround = [&](double gap, const MadeMark& mark) {
      ++(gap >= kLostPictureGap ? aroundALostPicture : aroundALatePicture);
      if (start != nullptr) recordingLeftOut_.push_back(mark.mark.flashAt);
    };
    // Of the marks whose flash the file shows, in the order made: the flash, when its beep was
    // heard, and the mark.
    std::vector<double> flashes, heardFlashes, starts;
    std::vector<const MadeMark*> flashMarks;
    std::vector<double> missing;
    size_t unclear = 0, marksMade = 0;
    for (size_t k = 0; k < made.size(); ++k) {
      // Its flash shows in a picture after the file's first, as far as the file can tell.
      const double expected = made[k].mark.flashAt - t0;
      if (!counts(expected - kFlashShownWithin)) continue;
      ++marksMade;
      // A beep not heard where it was played (a player held up past the marks' period) is as
      // unclear as the flash of a held-up thread.
      if (!Clear(made[k].mark) || std::isnan(made[k].heard)) {
        ++unclear;
        if (start != nullptr) recordingLeftOut_.push_back(made[k].mark.flashAt);
        continue;
      }
      if (flashOf[k] < 0) {
        // A flash is on the screen for kFlashSeconds: only pictures lost or held up all that while
        // leave it unseen.
        const double gap = widestGap(expected - kFlashShownWithin, expected + kFlashSeconds);
        if (gap > kMostPictureGap) {
          leftOutAround(gap, made[k]);
        } else {
          missing.push_back(expected);
        }
        continue;
      }
      const double f = onsets[size_t(flashOf[k])];
      flashes.push_back(f);
      heardFlashes.push_back(f + made[k].heard);
      starts.push_back(made[k].mark.flashAt - f);
      flashMarks.push_back(&made[k]);
    }
    if (start != nullptr) *start = Median(starts);
    const testsupport::MarkPairs paired =
        testsupport::PairMarks(heardFlashes, reading.beeps, pairWithin_);
    // A measured pair: the sound's distance from its picture, and what the mark's own doubt leaves
    // open of it (see kMostFlashDoubt): at most `later` less and `earlier` more. Its path: the
    // sound it beeped in, and how many times the sound had moved to another device before the beep
    // was heard.
    struct Measured {
      double offset, later, earlier;
      std::pair<size_t, size_t> path;
    };
    std::vector<Measured> measured;
    for (const testsupport::MarkPair& p : paired.pairs) {
      const size_t i = size_t(std::find(heardFlashes.begin(), heardFlashes.end(), p.flash) -
                              heardFlashes.begin());
      const double flash = flashes[i];
      const MadeMark& mark = *flashMarks[i];
      const auto shown =
          std::lower_bound(pictures.begin(), pictures.end(), flash,
                           [](const testsupport::PictureLevel& a, double t) { return a.t < t; });
      const double before = shown != pictures.begin() ? flash - (shown - 1)->t : 0;
      const double after = shown + 1 < pictures.end() ? (shown + 1)->t - flash : 0;
      // The picture shows the screen until the next one counts from, which a late grab puts later.
      const double late = std::max(0.0, after - 1.0 / kFps);
      std::printf(
          "flash %7.3f s (pictures %4.1f ms before, %4.1f ms after); beep %7.3f s, heard "
          "%+6.1f ms: %+6.1f ms (flash doubt %.1f ms)\n",
          flash, before * 1000, after * 1000, p.beep, (p.flash - flash) * 1000, p.offset() * 1000,
          mark.mark.flashWithin * 1000);
      // The streamer drops pictures when the encoder falls behind, and a busy machine holds a grab
      // up: a flash whose first picture was dropped is seen a picture late, and one grabbed late
      // (its picture shows the screen from the grab before, the picture after it comes late) may
      // be seen that much early. Neither says anything of the stamps.
      if (before > kMostPictureGap || after > kMostPictureGap) {
        leftOutAround(std::max(before, after), mark);
        continue;
      }
      const size_t device = static_cast<size_t>(
          std::count_if(deviceChanges_.begin(), deviceChanges_.end(),
                        [&](double c) { return c <= mark.mark.flashAt + mark.heard; }));
      measured.push_back(
          {p.offset(), mark.mark.flashWithin + late, mark.mark.flashWithin, {mark.sound, device}});
      if (start != nullptr) recordingPairs_.emplace_back(mark.mark.flashAt, p.offset());
    }
    // Unclear marks say nothing of the engine, and the run went on until it had enough clear ones.
    const size_t left = unclear + aroundALostPicture + aroundALatePicture;
    std::printf(
        "%zu marks: %zu measured, %zu unclear, %zu around a lost picture, %zu around a late one, "
        "%zu clear flashes not seen, %d flashes without their beep\n",
        marksMade, measured.size(), unclear, aroundALostPicture, aroundALatePicture, missing.size(),
        paired.lonelyFlashes);
    const double quietRunMarks =
        std::max(0.0, (lived - kLeadInSeconds - lateSeconds - awaySeconds_) / spacing - 2);
    ASSERT_GE(marksMade, static_cast<size_t>(quietRunMarks))
        << onsets.size() << " flashes, " << reading.beeps.size() << " beeps";
    // A clear flash stays on the screen for kFlashSeconds: every picture grabbed meanwhile shows
    // it.
    for (double t : missing) ADD_FAILURE() << "no flash shown at " << t << " s";
    // Lost pictures are the streamer's to account for; one that came late leaves the pictures
    // around it unevenly spaced, which stamps gone wrong do too: such marks are few.
    EXPECT_LE(static_cast<double>(aroundALatePicture),
              1 + std::min(1.0, testsupport::Scaled(kMostLeftOutAroundALatePicture)) *
                      static_cast<double>(marksMade));
    EXPECT_EQ(paired.lonelyFlashes, 0);
    ASSERT_FALSE(measured.empty()) << left << " marks left out";
    // The pairs of each path the sound came through, and all of them: each in step, each path at
    // its own distance (see deviceChanges_). A sanitizer's build runs the capture, mixing and
    // encoding threads several times slower.
    std::vector<std::pair<size_t, size_t>> paths;
    for (const Measured& m : measured) {
      if (std::find(paths.begin(), paths.end(), m.path) == paths.end()) paths.push_back(m.path);
    }
    for (size_t p = 0; p <= paths.size(); ++p) {
      const bool all = p == paths.size();
      if (all && paths.size() == 1) break;
      double low = INFINITY, high = -INFINITY, surelyLow = INFINITY, surelyHigh = -INFINITY;
      std::vector<double> offsets;
      for (const Measured& m : measured) {
        if (!all && m.path != paths[p]) continue;
        low = std::min(low, m.offset);
        high = std::max(high, m.offset);
        surelyLow = std::min(surelyLow, m.offset + m.earlier);
        surelyHigh = std::max(surelyHigh, m.offset - m.later);
        offsets.push_back(m.offset);
      }
      double mean = 0;
      for (double o : offsets) mean += o / static_cast<double>(offsets.size());
      if (all) {
        std::printf("all paths, ");
      } else if (paths.size() > 1) {
        std::printf("sound %zu, device %zu: ", paths[p].first, paths[p].second);
      }
      std::printf(
          "%zu pairs: %+.1f..%+.1f ms (less the marks' doubt %+.1f..%+.1f ms), mean %+.1f ms, "
          "median %+.1f ms\n",
          offsets.size(), low * 1000, high * 1000, surelyLow * 1000, surelyHigh * 1000, mean * 1000,
          Median(offsets) * 1000);
      EXPECT_GE(surelyLow, testsupport::Scaled(kMostAhead));
      EXPECT_LE(surelyHigh, testsupport::Scaled(kMostBehind));
      if (!all) {
        EXPECT_LE(surelyHigh - surelyLow, testsupport::Scaled(kMostSpread));
      }
    }
  }

  // The ffmpeg command line publishes the whole screen and the sound server's `source` as
  // `stream` for `live`, as GoLiveFor has the engine do.
  testsupport::LiveRun FfmpegLiveFor(const std::string& stream, const std::string& source,
                                     milliseconds live) {
    testsupport::LiveRun run;
    // The command line as one would type it: no word holds a space.
    char line[512];
    std::snprintf(line, sizeof line,
                  "ffmpeg -nostdin -v error -f x11grab -framerate %d -video_size %dx%d -i %s "
                  "-f pulse -i %s -s %dx%d -c:v libx264 -preset veryfast -tune zerolatency "
                  "-b:v %d -g %d -c:a aac -ar 44100 -ac 2 -f flv %s",
                  kFps, screenWidth_, screenHeight_, stage_.display().c_str(), source.c_str(),
                  outWidth_, outHeight_, kVideoBitrate, kKeySeconds * kFps,
                  stage_.rtmp().Url(stream).c_str());
    std::vector<std::string> argv;
    std::istringstream words(line);
    for (std::string word; words >> word;) argv.push_back(word);
    testsupport::ChildProcess ffmpeg;
    testsupport::ChildProcess::Options options;
    options.env = pulse_.env();
    const auto calling = steady_clock::now();
    run.started = ffmpeg.Start(argv, options);
    if (!run.started) return run;
    std::this_thread::sleep_for(live);
    const auto stopping = steady_clock::now();
    ffmpeg.Signal(SIGINT);
    run.stopped = ffmpeg.Wait(seconds(10)) != -1;
    run.stopTook = steady_clock::now() - stopping;
    // Its recording starts with its first grab, a moment after it was started.
    run.liveSeconds = duration<double>(stopping - calling).count() - kFfmpegStartSeconds;
    run.spanSeconds = duration<double>(steady_clock::now() - calling).count();
    return run;
  }

  void DesktopRun(const std::string& stream, int latencyMs, bool quietMic, double switchAt = 0);

  // Starts a player of the sound server's own on the default sink, writing 20 ms blocks in real
  // time as a browser or a game does; it plays what is written to *fd. latencyMs asks the player
  // for that latency; 0 leaves it PulseAudio's default buffer.
  void StartPlayer(int latencyMs, testsupport::ChildProcess* player, int* fd) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    testsupport::ChildProcess::Options popts;
    popts.env = pulse_.env();
    popts.keepFds = {{0, fds[0]}};
    std::vector<std::string> argv = {"pacat",
                                     "--playback",
                                     "--raw",
                                     "--format=s16le",
                                     "--rate=" + std::to_string(kSoundRate),
                                     "--channels=1",
                                     "--device=spk"};
    if (latencyMs > 0) argv.push_back("--latency-msec=" + std::to_string(latencyMs));
    const bool started = player->Start(argv, popts);
    close(fds[0]);
    *fd = fds[1];
    ASSERT_TRUE(started);
    // Sound written before the player plays would wait in its pipe, a delay that then stays.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return pulse_.Pactl({"list", "short", "sink-inputs"}).find("protocol-native") !=
                 std::string::npos;
        },
        seconds(10), milliseconds(50)));
  }

  // When the recording's sound comes back after the first silence that begins after `after`
  // (steady seconds), on the steady clock: NAN when none begins within kSilenceWithin, INFINITY
  // when the sound never comes back. Silence is every 10 ms whose peak stays below kSilencePeak.
  double SoundBackAt(double after) {
    const testsupport::MarkReading reading = testsupport::ReadMarks(recording_);
    const std::vector<int16_t> left = testsupport::LeftChannel(recording_, tmp_.path(), 44100);
    constexpr size_t kWindow = 441;
    const auto silent = [&](size_t window) {
      int peak = 0;
      for (size_t i = window * kWindow; i < (window + 1) * kWindow; ++i) {
        peak = std::max(peak, std::abs(int{left[i]}));
      }
      return peak < kSilencePeak;
    };
    const auto instant = [&](size_t window) {
      return recordingStart_ + reading.firstSound + static_cast<double>(window) / 100;
    };
    const size_t windows = left.size() / kWindow;
    size_t w = 0;
    while (w < windows && instant(w) < after) ++w;
    while (w < windows && instant(w) < after + kSilenceWithin && !silent(w)) ++w;
    if (w == windows || instant(w) >= after + kSilenceWithin) return NAN;
    while (w < windows && silent(w)) ++w;
    return w < windows ? instant(w) : INFINITY;
  }

  int screenWidth_ = 1920, screenHeight_ = 1080;
  int outWidth_ = 0, outHeight_ = 0;
  double runSeconds_ = RunSeconds();
  // When the sound moved from one device to another while live (steady seconds; written by the
  // thread a run's whileLive runs on, read once it has ended): the pairs before and after come
  // through different paths, each in step but at its own distance, so the pairs of each lie close
  // together and only the bounds hold for all. Each sound the marks beep in has its own paths.
  std::vector<double> deviceChanges_;
  // Of the run, the seconds whose marks are not heard by design (a device away, players moved):
  // a quiet run has that many marks fewer.
  double awaySeconds_ = 0;
  // How far apart each sound's marks come, and how far apart a flash and a beep may be for a pair.
  double markPeriod_ = 1.0;
  double pairWithin_ = kPairWithin;
  // The last run's recording, and its time 0 on the steady clock; every mark the run made; and of
  // the recording's marks (by their flash's instant) those paired, with their offsets, and those
  // left out.
  std::string recording_;
  double recordingStart_ = 0;
  std::vector<MadeMark> made_;
  std::vector<std::pair<double, double>> recordingPairs_;
  std::vector<double> recordingLeftOut_;

  testsupport::TempDir tmp_;
  testsupport::CurrentFolder folder_;
  testsupport::PulseServer pulse_;
  testsupport::LiveStage stage_;
  testsupport::LiveHost host_;
};

// A microphone's beep is heard as it is written: the pipe source takes it at once.
std::vector<double> HeardAsMade(const std::vector<testsupport::MarkStimulus::Mark>& marks) {
  std::vector<double> heard;
  for (const auto& mark : marks) heard.push_back(mark.beepAt - mark.flashAt);
  return heard;
}

TEST_F(GoLiveInStep, TheMicrophoneBeepsWithTheScreensFlashes) {
  int width = 1280, height = 720;
  OutputSize(&width, &height);
  testsupport::ManagerPtr m = NewManager("mic", width, height);
  ASSERT_TRUE(m);
  // The pipe source only delivers what is written; it is opened by the daemon already.
  const int fifo = open(pulse_.pipePath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  CheckRun(m.get(), "mic", "pipe", fifo, kMicBlockSeconds, &HeardAsMade);
  close(fifo);
}

// The desktop sound: beeps played into the default sink by a player of the sound server's own,
// writing 20 ms blocks in real time as a browser or a game does. latencyMs asks the player for
// that latency; 0 leaves it PulseAudio's default buffer. With quietMic the microphone (the pipe
// source) hears quiet noise all along, so both inputs are mixed; without, nothing feeds it.
// With switchAt, headphones come (a new sink) and become the default at switchAt (seconds from
// going live), the players moved to them, as a desktop does; a quiet tone plays beside the beeps,
// so the stream tells where the desktop sound is heard at all.
void GoLiveInStep::DesktopRun(const std::string& stream, int latencyMs, bool quietMic,
                              double switchAt) {
  int width = 640, height = 480;
  OutputSize(&width, &height);
  testsupport::ManagerPtr m = NewManager(stream, width, height);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->EnableDesktopAudio(true));
  testsupport::PipeSourceFeed quiet;
  if (quietMic) {
    ASSERT_TRUE(quiet.Start({pulse_.pipePath(), kSoundRate, kQuietNoise}));
  }
  if (switchAt > 0) {
    awaySeconds_ = 1;
    ASSERT_FALSE(pulse_.Pactl({"load-module", "module-sine", "sink=spk", "frequency=440"}).empty());
    // Its half of full scale brought down to a thirtieth (the volume is cubed): below a beep.
    std::istringstream inputs(pulse_.Pactl({"list", "short", "sink-inputs"}));
    std::string index;
    ASSERT_TRUE(inputs >> index);
    pulse_.Pactl({"set-sink-input-volume", index, "40%"});
  }
  // When each beep was played: the sink's monitor, read in small blocks from the start, so the
  // sink renders in small blocks too; the headphones' from when they come.
  testsupport::MonitorOnsets played, playedOnPhones;
  std::string error;
  ASSERT_TRUE(played.Start("spk.monitor", &error)) << error;
  testsupport::ChildProcess player;
  int playerFd = -1;
  StartPlayer(latencyMs, &player, &playerFd);
  if (HasFatalFailure()) return;
  // From the new default to the last player moved (steady seconds; set while live, read by the
  // test's thread meanwhile).
  std::atomic<double> switching{NAN}, switched{NAN};
  const auto plugHeadphones = [&](double calling) {
    // A null sink renders its first block (up to two seconds) before its readers' short blocks
    // take over, as a sound card's does not: the headphones come a while before they are chosen.
    std::this_thread::sleep_for(
        duration<double>(calling + switchAt - kHeadphonesBefore - testsupport::SteadySeconds()));
    pulse_.Pactl({"load-module", "module-null-sink", "sink_name=phones", "rate=48000",
                  "sink_properties=device.description=Headphones"});
    std::string why;
    EXPECT_TRUE(playedOnPhones.Start("phones.monitor", &why)) << why;
    std::this_thread::sleep_for(
        duration<double>(calling + switchAt - testsupport::SteadySeconds()));
    switching = testsupport::SteadySeconds();
    pulse_.Pactl({"set-default-sink", "phones"});
    std::istringstream inputs(pulse_.Pactl({"list", "short", "sink-inputs"}));
    for (std::string line; std::getline(inputs, line);) {
      pulse_.Pactl({"move-sink-input", line.substr(0, line.find('\t')), "phones"});
    }
    switched = testsupport::SteadySeconds();
    deviceChanges_ = {switching};
  };
  CheckRun(
      m.get(), stream, "spk.monitor", playerFd, kPlayerBlockSeconds,
      [&](const Marks& marks) {
        // The player's own latency: from each flash to its beep on the monitor.
        std::vector<double> onsets = played.Onsets();
        const std::vector<double> onPhones = playedOnPhones.Onsets();
        onsets.insert(onsets.end(), onPhones.begin(), onPhones.end());
        std::sort(onsets.begin(), onsets.end());
        std::vector<double> heard;
        for (const auto& mark : marks) {
          auto at = std::lower_bound(onsets.begin(), onsets.end(), mark.flashAt);
          const bool found = at != onsets.end() && *at < mark.flashAt + kPlayerWithin;
          // A beep played while the players were moved may be cut or played twice.
          const bool moved =
              found && *at + kBeepSeconds > switching - kMoveSlack && *at < switched + kMoveSlack;
          heard.push_back(found && !moved ? *at - mark.flashAt : NAN);
        }
        return heard;
      },
      switchAt > 0 ? std::function<void(double)>(plugHeadphones) : nullptr);
  close(playerFd);
  player.Stop();
  if (switchAt == 0 || HasFatalFailure()) return;
  const std::vector<testsupport::Status> statuses = host_.Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                      testsupport::Status{0, "Desktop.Audio.Device:Headphones"}),
            statuses.end());
  // Followed at once, the desktop sound may not fall silent at all.
  const double back = SoundBackAt(switching);
  const double silent = std::isnan(back) ? 0 : back - switching;
  std::printf(
      "new default at %.3f s of the recording, players moved by %.3f s; the new sink "
      "heard %.0f ms after the new default\n",
      switching - recordingStart_, switched - recordingStart_, silent * 1000);
  EXPECT_LT(silent, kBackWithin);
}

TEST_F(GoLiveInStep, ALowLatencyPlayersBeepsComeWithTheScreensFlashes) {
  DesktopRun("fast", kLowLatencyMs, false);
}

TEST_F(GoLiveInStep, ABufferedPlayersBeepsComeWithTheScreensFlashes) {
  DesktopRun("buffered", 0, false);
}

TEST_F(GoLiveInStep, ALowLatencyPlayersBeepsComeWithTheFlashesBesideAMicrophone) {
  DesktopRun("fastmic", kLowLatencyMs, true);
}

TEST_F(GoLiveInStep, ABufferedPlayersBeepsComeWithTheFlashesBesideAMicrophone) {
  DesktopRun("bufferedmic", 0, true);
}

// Headphones plugged in while live: the desktop sound follows the new default sink, in step.
TEST_F(GoLiveInStep, TheDesktopSoundFollowsHeadphonesPluggedInWhileLiveInStep) {
  runSeconds_ = std::max(runSeconds_, 16.0);
  // Halfway between two marks, a second before the run's middle.
  DesktopRun("phones", kLowLatencyMs, false,
             std::max(kHeadphonesBefore + 1.5, std::floor(runSeconds_ / 2) - 0.5));
}

// A headset that drops out while live, and is plugged in again: its sound is back at once, in
// step, and the engine says both with its name.
TEST_F(GoLiveInStep, AHeadsetThatDropsOutComesBackInStep) {
#ifdef CASTORA_SANITIZED
  constexpr double kAwaySeconds = 3;
#else
  constexpr double kAwaySeconds = 10;
#endif
  // Halfway between two marks: no beep is cut.
  constexpr double kAwayFrom = 4.5;
  runSeconds_ = kAwayFrom + kAwaySeconds + 7;
  awaySeconds_ = kAwaySeconds + 1;
  testsupport::ManagerPtr m = NewManager("dropout", 640, 480);
  ASSERT_TRUE(m);
  testsupport::PipeSourceFeed headset;
  testsupport::PipeSourceFeed::Options feed{pulse_.pipePath(), kSoundRate, kQuietNoise};
  feed.withInput = true;
  ASSERT_TRUE(headset.Start(feed));
  // When the headset went and came back (steady seconds; set while live, read by the test's thread
  // meanwhile).
  std::atomic<double> unplugged{NAN}, plugged{NAN};
  CheckRun(
      m.get(), "dropout", "pipe", headset.input(), kMicBlockSeconds,
      [&](const Marks& marks) {
        std::vector<double> heard;
        for (const auto& mark : marks) {
          // A beep made while the headset was away is lost.
          const bool away = mark.beepAt + kBeepSeconds > unplugged - kMoveSlack &&
                            mark.beepAt < plugged + kMoveSlack;
          heard.push_back(away ? NAN : mark.beepAt - mark.flashAt);
        }
        return heard;
      },
      [&](double calling) {
        std::this_thread::sleep_for(
            duration<double>(calling + kAwayFrom - testsupport::SteadySeconds()));
        pulse_.Pactl({"unload-module", pulse_.ModuleWith("module-pipe-source")});
        unplugged = testsupport::SteadySeconds();
        std::this_thread::sleep_for(
            duration<double>(unplugged + kAwaySeconds - testsupport::SteadySeconds()));
        std::vector<std::string> load = {"load-module"};
        for (const std::string& word : pulse_.pipeSourceModule()) load.push_back(word);
        pulse_.Pactl(load);
        plugged = testsupport::SteadySeconds();
        deviceChanges_ = {plugged};
      });
  if (HasFatalFailure()) return;
  const std::vector<testsupport::Status> statuses = host_.Statuses();
  for (const testsupport::Status& said :
       {testsupport::Status{2, "Audio.Capture.Lost:PipeMicrophone"},
        testsupport::Status{0, "Audio.Capture.Back:PipeMicrophone"}}) {
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), said), statuses.end()) << said.second;
  }
  const double back = SoundBackAt(unplugged);
  ASSERT_FALSE(std::isnan(back));
  std::printf(
      "unplugged at %.3f s of the recording, plugged in at %.3f s; its sound back %.0f ms "
      "after\n",
      unplugged - recordingStart_, plugged - recordingStart_, (back - plugged) * 1000);
  EXPECT_LT(back - plugged, kBackWithin);
}

// The desktop sound switched off for a second and on again while live beside a microphone, as the
// presenter does with its switch: every beep comes with its flash, the desktop sound's first in
// the stream and its first after the switch included, and the microphone's sound (quiet noise
// between its beeps) never falls silent. The marks alternate between the two inputs, each input's
// kSwitchPeriodSeconds apart, so that an offset under a second is read for what it is; the
// desktop sound's beeps must then reach the sink's monitor soon after their flashes, and its
// player asks for a low latency.
constexpr double kSwitchPeriodSeconds = 5;
constexpr double kSwitchPairWithin = 1.2;
// A player on a busy machine falls behind and its latency grows to a second or two: its beep is
// the first the monitor heard within half the desktop sound's period after the flash.
constexpr double kSwitchPlayerWithin = kSwitchPeriodSeconds / 2;
// Long enough for a dozen marks.
constexpr double kSwitchRunSeconds = 30;
// Switched off this long after going live was called (the marks began just before): the desktop
// sound's next mark comes a second after it is back (its marks come at kLeadInSeconds and every
// kSwitchPeriodSeconds after).
constexpr double kSwitchedOffAt = 9.5;
constexpr double kSwitchedOffFor = 1;
// The microphone's noise is heard from this loud on; quieter than kHoleBelow for longer than
// kMostHoleSeconds, it has a hole (its quiet noise keeps under that for a few samples at most).
constexpr int kHeardAbove = kQuietNoise / 2;
constexpr int kHoleBelow = kQuietNoise / 10;
constexpr double kMostHoleSeconds = 0.002;

TEST_F(GoLiveInStep, TheDesktopSoundSwitchedOffAndOnComesBackInStepBesideAMicrophone) {
  runSeconds_ = std::max(runSeconds_, kSwitchRunSeconds);
  markPeriod_ = kSwitchPeriodSeconds;
  pairWithin_ = kSwitchPairWithin;
  int width = 640, height = 480;
  OutputSize(&width, &height);
  testsupport::ManagerPtr m = NewManager("switched", width, height);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->EnableDesktopAudio(true));
  testsupport::MonitorOnsets played;
  std::string error;
  ASSERT_TRUE(played.Start("spk.monitor", &error)) << error;
  testsupport::ChildProcess player;
  int playerFd = -1;
  StartPlayer(kLowLatencyMs, &player, &playerFd);
  if (HasFatalFailure()) return;
  const int fifo = open(pulse_.pipePath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const auto desktopHeard = [&](const Marks& marks) {
    const std::vector<double> onsets = played.Onsets();
    std::vector<double> heard;
    for (const auto& mark : marks) {
      auto at = std::lower_bound(onsets.begin(), onsets.end(), mark.flashAt);
      heard.push_back(at != onsets.end() && *at < mark.flashAt + kSwitchPlayerWithin
                          ? *at - mark.flashAt
                          : NAN);
    }
    return heard;
  };
  double back = NAN;  // when it was switched on again (steady seconds)
  CheckRun(m.get(), "switched", "spk.monitor",
           {{playerFd, kPlayerBlockSeconds, 0, 0, desktopHeard},
            {fifo, kMicBlockSeconds, kSwitchPeriodSeconds / 2, kQuietNoise, &HeardAsMade}},
           [&](double calling) {
             std::this_thread::sleep_for(
                 duration<double>(calling + kSwitchedOffAt - testsupport::SteadySeconds()));
             m->EnableDesktopAudio(false);
             std::this_thread::sleep_for(duration<double>(
                 calling + kSwitchedOffAt + kSwitchedOffFor - testsupport::SteadySeconds()));
             EXPECT_TRUE(m->EnableDesktopAudio(true));
             back = testsupport::SteadySeconds();
             // Switched on again, the desktop sound comes through a capture of its own.
             deviceChanges_ = {back};
           });
  close(fifo);
  close(playerFd);
  player.Stop();
  if (HasFatalFailure()) return;

  // The desktop sound's first beep in the stream, and its first heard after it was switched on
  // again, were paired and checked (unless their flash tells nothing; see CheckFile).
  for (const auto& [what, from] :
       {std::pair{"in the stream", recordingStart_}, {"after the switch", back}}) {
    const MadeMark* first = nullptr;
    for (const MadeMark& made : made_) {
      const double since =
          what == std::string("in the stream") ? made.mark.flashAt : made.mark.flashAt + made.heard;
      if (made.sound == 0 && since > from &&
          (first == nullptr || made.mark.flashAt < first->mark.flashAt)) {
        first = &made;
      }
    }
    ASSERT_NE(first, nullptr) << what;
    const auto paired = std::find_if(recordingPairs_.begin(), recordingPairs_.end(),
                                     [&](const auto& p) { return p.first == first->mark.flashAt; });
    if (paired != recordingPairs_.end()) {
      std::printf("the desktop sound's first beep %s, at %.3f s of the recording: %+.1f ms\n", what,
                  first->mark.flashAt - recordingStart_, paired->second * 1000);
      continue;
    }
    std::printf("the desktop sound's first beep %s was left out\n", what);
    EXPECT_NE(std::find(recordingLeftOut_.begin(), recordingLeftOut_.end(), first->mark.flashAt),
              recordingLeftOut_.end())
        << what << ": not in the recording";
  }

  // The microphone's sound never fell silent, from its first noise to the last second.
  const std::vector<int16_t> sound = testsupport::LeftChannel(recording_, tmp_.path(), kSoundRate);
  const auto heard =
      std::find_if(sound.begin(), sound.end(), [](int16_t v) { return std::abs(v) > kHeardAbove; });
  ASSERT_LT(heard + kSoundRate, sound.end());
  size_t longest = 0, quiet = 0;
  for (auto at = heard; at < sound.end() - kSoundRate; ++at) {
    quiet = std::abs(*at) < kHoleBelow ? quiet + 1 : 0;
    longest = std::max(longest, quiet);
  }
  std::printf("the microphone's longest near silence: %.1f ms\n",
              static_cast<double>(longest) * 1000 / kSoundRate);
  EXPECT_LE(static_cast<double>(longest) / kSoundRate, kMostHoleSeconds);
}

}  // namespace
