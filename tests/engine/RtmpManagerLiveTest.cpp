// Going live, stopping and switching sources against the fakes of the factory seam, with the
// engine threads running on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/UserInfo.h"
#include "engine/LogWriter.h"
#include "engine/RtmpManager.h"
#include "engine/TuvoCapture/TuvoCapture.h"
#include "tests/engine/EngineFakes.h"
#include "tests/support/TestSupport.h"

namespace {

using enginefakes::FakeNotify;
using enginefakes::FakeWorld;
using enginefakes::Push;
using Status = std::pair<int, std::string>;
using Entries = std::vector<std::string>;

// Both engine threads sleep on the virtual clock while live.
constexpr int kEngineThreads = 2;

struct ManagerDeleter {
  void operator()(RtmpManager* m) const { m->Release(); }
};
using ManagerPtr = std::unique_ptr<RtmpManager, ManagerDeleter>;

ManagerPtr MakeManager(FakeWorld& world, IVornManagerNotify* notify) {
  return ManagerPtr(new RtmpManager(notify, world.Factory(), &world.clock));
}

// The journal entries from the first one equal to `from` on.
Entries From(const Entries& all, const std::string& from) {
  auto it = std::find(all.begin(), all.end(), from);
  return Entries(it, all.end());
}

bool Contains(const Entries& all, const Entries& sequence) {
  return std::search(all.begin(), all.end(), sequence.begin(), sequence.end()) != all.end();
}

TEST(RtmpManagerLive, StartSetsUpTheFacadeAndStopEndsEverything) {
  FakeWorld world;
  FakeNotify notify;
  ManagerPtr m = MakeManager(world, &notify);
  m->SetRtmpUrl("rtmp://127.0.0.1:1935", "live?x=1", "show");
  EXPECT_EQ(m->SetRecordFile("/rec/a.flv"), -1);
  EXPECT_EQ(m->EnableRecord(true), -1);
  m->SetVideoParams(640, 360, 15, 300000, 0x3a00002, 20, 30, 45);

  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(world.clock.WaitSettled(kEngineThreads));
  EXPECT_FALSE(m->Start());  // already live: nothing changes
  EXPECT_EQ(world.streamers.size(), 1u);
  EXPECT_EQ(world.streamer()->url(), "rtmp://127.0.0.1:1935/live/show");
  // Without an account record the first opening uses the account defaults: (1 + 2) * 7 frames.
  // The source switch then reopens with the host's own settings.
  // The video thread hands the screen capture the account record when it starts.
  Entries entries = world.journal.Entries();
  const auto userInfo = std::find(entries.begin(), entries.end(), "screen SetUserInfo null");
  ASSERT_NE(userInfo, entries.end());
  entries.erase(userInfo);
  EXPECT_EQ(entries,
            (Entries{"streamer created", "InitVideoEecoder 640x360 15 300000 21",
                     "InitAudioEncoder 44100 2 36000 16", "SetRecordFile /rec/a.flv",
                     "EnableRecord 1", "StartPublish", "mic created 0 Mic A 0/0 44100 2 16",
                     "mic Start", "screen created", "screen SetBitDepth 32", "SetFrameRate 15",
                     "SetGop 45", "SetMinQuantizer2 20", "SetMaxQuantizer 30", "ReopenVideoEncoder",
                     "preview SetMode 0", "preview Start 640x360 window 60817410"}));
  EXPECT_EQ(notify.Statuses(), (std::vector<Status>{{0, "Start.Audio.Capture.Suc"}}));

  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(m->Stop());
  EXPECT_EQ(From(world.journal.Entries(), "streamer Stop"),
            (Entries{"streamer Stop", "screen Release", "mic Stop", "mic Release", "preview Stop",
                     "preview Release"}));

  // Going live again replaces the facade and hands it the kept record path again.
  ASSERT_TRUE(m->Start());
  const Entries again = From(world.journal.Entries(), "preview Release");
  EXPECT_TRUE(Contains(again, {"streamer Stop", "streamer Release", "streamer created"}));
  EXPECT_TRUE(Contains(again, {"SetRecordFile /rec/a.flv", "EnableRecord 1", "StartPublish"}));
  EXPECT_EQ(world.streamers.size(), 2u);
  ASSERT_TRUE(m->Stop());
  m.reset();
  EXPECT_EQ(world.journal.Entries().back(), "streamer Release");
}

TEST(RtmpManagerLive, FailuresBeforeGoingLiveLeaveNothingRunning) {
  struct Case {
    const char* name;
    int initVideo, initAudio, startPublish;
    Entries want;  // the journal of the failed Start
  };
  const Case cases[] = {
      {"video encoder does not open",
       -1,
       0,
       0,
       {"streamer created", "InitVideoEecoder 640x480 7 200000 21",
        "InitAudioEncoder 44100 2 36000 16", "streamer Release"}},
      {"audio encoder does not open",
       0,
       -1,
       0,
       {"streamer created", "InitVideoEecoder 640x480 7 200000 21",
        "InitAudioEncoder 44100 2 36000 16", "streamer Release"}},
      // The facade of a failed publish stays until the next Start stops and releases it.
      {"publishing does not start",
       0,
       0,
       -1,
       {"streamer created", "InitVideoEecoder 640x480 7 200000 21",
        "InitAudioEncoder 44100 2 36000 16", "StartPublish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.streamerResults = {c.initVideo, c.initAudio, c.startPublish};
    FakeNotify notify;
    ManagerPtr m = MakeManager(world, &notify);
    EXPECT_FALSE(m->Start());
    EXPECT_EQ(world.journal.Entries(), c.want);
    EXPECT_TRUE(notify.Statuses().empty());
    EXPECT_FALSE(world.clock.WaitSettled(1, std::chrono::milliseconds(50)));  // no thread runs
    EXPECT_FALSE(m->Stop());

    world.streamerResults = {};
    ASSERT_TRUE(m->Start());
    const Entries all = world.journal.Entries();
    const Entries second(all.begin() + static_cast<long>(c.want.size()), all.end());
    const bool leftOver = c.startPublish != 0;
    EXPECT_EQ(Contains(second, {"streamer Stop", "streamer Release", "streamer created"}),
              leftOver);
    EXPECT_EQ(second.front(), leftOver ? "streamer Stop" : "streamer created");
    EXPECT_TRUE(m->Stop());
  }
}

TEST(RtmpManagerLive, StatusesOfTheMissingParts) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&, EngineFactory&)> setup;
    std::vector<Status> want;
  };
  const Case cases[] = {
      {"all parts run", [](FakeWorld&, EngineFactory&) {}, {{0, "Start.Audio.Capture.Suc"}}},
      {"no microphone capture in the build",
       [](FakeWorld&, EngineFactory& f) { f.microphone = nullptr; },
       {{2, "Audio.Capture.Error"}}},
      {"microphone not ok",
       [](FakeWorld& w, EngineFactory&) { w.micOk = false; },
       {{2, "Audio.Capture.Error"}}},
      {"microphone does not start",
       [](FakeWorld& w, EngineFactory&) { w.micStarts = false; },
       {{2, "Start.Audio.Capture.Error"}}},
      {"no audio device at all",
       [](FakeWorld& w, EngineFactory&) { w.microphones.clear(); },
       {{2, "Audio.Capture.Error"}}},
      {"preview does not start",
       [](FakeWorld& w, EngineFactory&) { w.previewStarts = false; },
       {{0, "Start.Audio.Capture.Suc"}, {2, "PublishManager::Start VideoShowVMR Failed."}}},
      {"nothing but the facade",
       [](FakeWorld&, EngineFactory& f) {
         EngineFactory bare;
         bare.streamer = f.streamer;
         f = bare;
       },
       {{2, "Audio.Capture.Error"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    FakeNotify notify;
    EngineFactory factory = world.Factory();
    c.setup(world, factory);
    ManagerPtr m(new RtmpManager(&notify, factory, &world.clock));
    ASSERT_TRUE(m->Start());
    EXPECT_EQ(notify.Statuses(), c.want);
    EXPECT_TRUE(m->Stop());
  }
}

// Runs the engine live on a screen that shows one colour, for `ms` of virtual time.
struct LiveScreen {
  FakeWorld world;
  FakeNotify notify;
  ManagerPtr m;

  explicit LiveScreen(int fps = 15, bool cameras = true) {
    if (!cameras) world.cameras.clear();
    m = MakeManager(world, &notify);
    m->SetVideoParams(640, 360, fps, 300000, 0, 29, 29, 30);
    // Set before the screen is made: the first grab may come before Start returns.
    world.screenColour = {10, 20, 30};
  }
  void Start() {
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(world.clock.WaitSettled(kEngineThreads));
  }
  void Run(uint64_t ms) { ASSERT_TRUE(world.clock.Run(ms, kEngineThreads)); }
  std::vector<Push> Pushes(Push::Kind kind) { return world.streamer()->Pushes(kind); }
  // The microphone delivers this many frames of a steady tone at half scale.
  void DeliverTone(int frames) {
    const std::vector<int16_t> tone(kSoundFrameBytes / 2, 16384);
    const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
    for (int i = 0; i < frames; ++i) {
      static_cast<IAudioCaptureNotify*>(m.get())->OnAudioData(0, bytes, kSoundFrameBytes, 0, 0);
    }
  }
};

TEST(RtmpManagerLive, PicturesCarryTheAudioClockOfWhatTheyShowAndNothingArrivesAfterStop) {
  LiveScreen live(/*fps=*/100);
  const uint64_t t0 = live.world.clock.NowMs();
  live.Start();
  live.Run(1000);
  ASSERT_TRUE(live.m->Stop());
  const size_t total = live.world.streamer()->Pushes().size();
  live.world.clock.Advance(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(live.world.streamer()->Pushes().size(), total);

  const std::vector<Push> sound = live.Pushes(Push::kAudio);
  const std::vector<Push> pictures = live.Pushes(Push::kVideo);
  const std::vector<uint64_t> grabs = live.world.screen()->GrabTimes();
  // Sound frames due from 0 to 1000 ms: 44 of them.
  ASSERT_EQ(sound.size(), 44u);
  EXPECT_EQ(sound.back().pts, 1021);
  ASSERT_GT(pictures.size(), 30u);
  ASSERT_EQ(grabs.size(), pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    const Push& p = pictures[i];
    EXPECT_EQ(p.size, 691200);
    if (i > 0) {
      EXPECT_GT(p.pts, pictures[i - 1].pts);
    }
    // A picture shows what the screen did since the grab before it (the first, since its own),
    // and carries the audio clock of that instant: a frame's stamp is the end of its sound,
    // 23.22 ms after it was due, so with the mixer on time t ms into the run is stamped t + 23
    // (rounding aside). The very first grab may come before the first frame, at 0.
    const int64_t t = static_cast<int64_t>(grabs[i > 0 ? i - 1 : 0] - t0);
    if (i > 0 || p.pts != 0) {
      EXPECT_NEAR(p.pts, t + 23, 1) << "showing from " << t;
    }
    // The 320x180 screen fills the 640x360 output.
    EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.begin() + 6),
              (std::vector<uint8_t>{10, 20, 30, 10, 20, 30}));
  }
  for (const Push& p : live.world.streamer()->Pushes()) EXPECT_FALSE(p.afterStop);
}

// The first grabs of a run set up their buffers and take long; after them the grabs (15 ms each)
// run behind their schedule and catch up. A slow grab may show the screen from any moment of its
// while and is taken again; a picture counts from where the grab before it happened (less a little
// slack), not from where that grab was due, hundreds of milliseconds earlier.
TEST(RtmpManagerLive, PicturesGrabbedBehindTheirScheduleCountFromTheGrabBefore) {
  constexpr uint64_t kSlowMs = 150;
  constexpr int64_t kSlackMs = 10;
  LiveScreen live(/*fps=*/30);
  live.world.slowScreenGrabs = 2;
  live.world.slowScreenGrabMs = kSlowMs;
  live.world.screenGrabMs = 15;
  const uint64_t t0 = live.world.clock.NowMs();
  live.Start();
  live.Run(1000);
  ASSERT_TRUE(live.m->Stop());
  const std::vector<Push> pictures = live.Pushes(Push::kVideo);
  const std::vector<uint64_t> grabs = live.world.screen()->GrabTimes();
  // The two slow grabs are taken again: they give no picture.
  ASSERT_GT(pictures.size(), 20u);
  ASSERT_EQ(grabs.size(), pictures.size() + 2);
  EXPECT_EQ(grabs[1] - grabs[0], kSlowMs);
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    // Picture i comes from grab i + 2 and shows the screen since grab i + 1 (the first, since its
    // own); with the mixer on time, t ms into the run is stamped t + 23.
    const int64_t grabbed = static_cast<int64_t>(grabs[i + 2] - t0);
    const int64_t since = i > 0 ? static_cast<int64_t>(grabs[i + 1] - t0) : grabbed;
    EXPECT_GE(pictures[i].pts, since - kSlackMs + 23 - 1);
    EXPECT_LE(pictures[i].pts, std::max(grabbed + 23 + 1, pictures[i > 0 ? i - 1 : 0].pts + 1));
  }
}

TEST(RtmpManagerLive, TheClockStartsAfreshWithEachRun) {
  LiveScreen live;
  live.Start();
  live.Run(2000);
  ASSERT_TRUE(live.m->Stop());
  const uint64_t t1 = live.world.clock.NowMs();
  ASSERT_TRUE(live.m->Start());
  ASSERT_TRUE(live.world.clock.WaitSettled(kEngineThreads));
  live.Run(100);
  const std::vector<Push> pictures = live.Pushes(Push::kVideo);
  ASSERT_FALSE(pictures.empty());
  // Stamped on the new run's time line (0 before its first sound frame), not after the 2000 ms
  // of the run before.
  const int64_t grabbed = static_cast<int64_t>(live.world.screen()->GrabTimes().front() - t1);
  EXPECT_LE(pictures.front().pts, grabbed + 23);
  EXPECT_TRUE(live.m->Stop());
}

TEST(RtmpManagerLive, PicturesAreFittedFromTheSizeTheyWereGrabbedAt) {
  LiveScreen live;
  live.Start();
  // The host's area no longer matches what the capture still delivers.
  live.m->setCaptrueArea(1000, 1000, 0, 0);
  live.world.screen()->Mismatch(3);
  live.Run(300);
  const std::vector<Push> pictures = live.Pushes(Push::kVideo);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures.back().data[0], 10);
  EXPECT_EQ(live.m->CurrentSettings().captureWidth, 320);
  EXPECT_EQ(live.m->CurrentSettings().captureHeight, 180);
  EXPECT_TRUE(live.m->Stop());
}

TEST(RtmpManagerLive, ScreenPublishOffFeedsOnlyThePreview) {
  LiveScreen live;
  live.m->SetScreenPublish(false);
  live.Start();
  live.Run(200);
  EXPECT_TRUE(live.Pushes(Push::kVideo).empty());
  EXPECT_FALSE(live.world.journal.Has("preview frame 691200"));  // the preview switch is off
  live.m->EnablePreview(true);
  live.Run(200);
  EXPECT_TRUE(live.Pushes(Push::kVideo).empty());
  EXPECT_TRUE(live.world.journal.Has("preview frame 691200"));
  EXPECT_FALSE(live.Pushes(Push::kAudio).empty());
  EXPECT_TRUE(live.m->Stop());
}

TEST(RtmpManagerLive, SwitchingSourcesWhileLive) {
  LiveScreen live(15, /*cameras=*/false);
  live.Start();
  live.Run(200);
  const size_t screenPictures = live.Pushes(Push::kVideo).size();
  ASSERT_GT(screenPictures, 0u);

  // No camera at the selected position: the screen stops, sound goes on.
  live.m->SetSource(kSourceCamera, 5, nullptr, 12, 20, 30, 24);
  EXPECT_EQ(live.notify.Statuses().back(), (Status{0, "Cam ID wrong, ID:0, Cam sum:0"}));
  const size_t sound = live.Pushes(Push::kAudio).size();
  live.Run(300);
  EXPECT_EQ(live.Pushes(Push::kVideo).size(), screenPictures);
  EXPECT_GT(live.Pushes(Push::kAudio).size(), sound);
  EXPECT_TRUE(
      Contains(live.world.journal.Entries(), {"SetFrameRate 12", "SetGop 24", "SetMinQuantizer2 20",
                                              "SetMaxQuantizer 30", "ReopenVideoEncoder"}));

  // A media file without a path: nothing runs, nothing is reported.
  const size_t statuses = live.notify.Statuses().size();
  live.m->SetSource(kSourceMediaFile, 0, "", 12, 20, 30, 24);
  EXPECT_EQ(live.notify.Statuses().size(), statuses);
  live.m->SetSource(kSourceMediaFile, 0, "/videos/talk.mp4", 10, 20, 30, 24);
  EXPECT_TRUE(Contains(live.world.journal.Entries(), {"media created /videos/talk.mp4 640x360 10",
                                                      "media Play", "SetFrameRate 10"}));

  live.m->SetSource(kSourceScreen, 0, nullptr, 15, 29, 29, 30);
  EXPECT_TRUE(Contains(live.world.journal.Entries(), {"media Stop", "media Release"}));
  live.Run(300);
  EXPECT_GT(live.Pushes(Push::kVideo).size(), screenPictures);
  EXPECT_TRUE(live.m->Stop());
}

// The host may stop the media file from inside the play-complete message and play it again there
// or later (the host contract allows file operations there): the file then plays again.
TEST(RtmpManagerLive, TheFilePlaysAgainWhenStoppedFromItsPlayCompleteMessage) {
  using namespace std::chrono_literals;
  testsupport::EngineLogDir();
  testsupport::TempDir dir;
  const std::string clip = dir / "clip.mp4";
  int code = -1;
  testsupport::RunCommand({"ffmpeg",
                           "-nostdin",
                           "-v",
                           "error",
                           "-y",
                           "-f",
                           "lavfi",
                           "-i",
                           "color=c=blue:s=160x120:r=20:d=0.5",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=f=440:r=44100:d=0.5",
                           "-ac",
                           "2",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "aac",
                           "-shortest",
                           clip},
                          &code);
  ASSERT_EQ(code, 0);

  // Answers the play-complete messages as the case says.
  class Host : public FakeNotify {
   public:
    std::function<void()> onComplete;
    std::atomic<int> completions{0};
    bool OnMessage(const char*) override {
      if (onComplete) onComplete();
      ++completions;
      return true;
    }
  };
  struct Case {
    const char* name;
    bool playInCallback;
  };
  for (const Case& c : {Case{"stop and play in the message", true},
                        Case{"stop in the message, play afterwards", false}}) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    Host host;
    EngineFactory factory = world.Factory();
    factory.mediaFile = TuvoCapture::Create;  // the real source, on the real clock
    ManagerPtr m(new RtmpManager(&host, factory, &world.clock));
    m->SetVideoParams(320, 240, 20, 300000, 0, 29, 29, 30);
    m->SetSource(kSourceMediaFile, 0, clip.c_str(), 20, 29, 29, 30);
    std::atomic<bool> stopped{false}, played{false};
    host.onComplete = [&] {
      if (host.completions > 0) return;
      stopped = m->StopFile();
      if (c.playInCallback) played = m->PlayFile();
    };
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return host.completions == 1; }, 20s));
    const size_t first = world.streamer()->Pushes(Push::kVideo).size();
    EXPECT_GT(first, 0u);
    if (!c.playInCallback) played = m->PlayFile();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(played);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return host.completions == 2; }, 20s));
    // The second pass delivered pictures of its own.
    EXPECT_GE(world.streamer()->Pushes(Push::kVideo).size(), first + 5);
    EXPECT_TRUE(m->Stop());
  }
}

TEST(RtmpManagerLive, CameraSourceKeepsTheScreenCaptureIdle) {
  FakeWorld world;
  FakeNotify notify;
  ManagerPtr m = MakeManager(world, &notify);
  m->SetSource(kSourceCamera, 0, nullptr, 25, 29, 29, 50);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(world.clock.WaitSettled(kEngineThreads));
  EXPECT_TRUE(world.journal.Has("camera created 0 Cam A 0/1 640x480 25"));
  EXPECT_EQ(notify.Statuses().back(), (Status{0, "Start.Video.Capture.Suc"}));
  // The window operations reach the screen capture, which grabs nothing.
  m->EnableWindowCapture(true);
  EXPECT_TRUE(m->IsWindowCapture());
  ASSERT_TRUE(world.clock.Run(200, kEngineThreads));
  EXPECT_TRUE(world.screen()->GrabTimes().empty());

  // A camera that does not run, then a build without cameras.
  world.cameraRuns = false;
  m->SetSource(kSourceCamera, 0, nullptr, 25, 29, 29, 50);
  EXPECT_EQ(notify.Statuses().back(), (Status{2, "Start.Video.Capture.Error"}));
  EXPECT_TRUE(m->Stop());
  EXPECT_TRUE(world.journal.Has("camera Release"));

  EngineFactory factory = world.Factory();
  factory.camera = nullptr;
  FakeNotify quiet;
  ManagerPtr bare(new RtmpManager(&quiet, factory, &world.clock));
  bare->SetSource(kSourceCamera, 0, nullptr, 25, 29, 29, 50);
  ASSERT_TRUE(bare->Start());
  const std::vector<Status> got = quiet.Statuses();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], (Status{2, "Video.Capture.Error"}));
  EXPECT_EQ(got.back(), (Status{2, "camera capture unavailable"}));
  EXPECT_TRUE(bare->Stop());
}

TEST(RtmpManagerLive, SoundFromTheInputsReachesTheFacade) {
  LiveScreen live;
  live.Start();
  // Two frames after the first pass: the margin an input keeps before it is mixed, which they
  // also wait for a second pass.
  live.DeliverTone(2);
  live.Run(50);
  const std::vector<Push> sound = live.Pushes(Push::kAudio);
  ASSERT_GE(sound.size(), 3u);
  const Push& first = sound[1];
  EXPECT_EQ(static_cast<int16_t>(first.data[0] | (first.data[1] << 8)), 0);
  const Push& heard = sound[2];
  EXPECT_EQ(static_cast<int16_t>(heard.data[0] | (heard.data[1] << 8)), 16383);
  EXPECT_TRUE(live.m->Stop());
}

TEST(RtmpManagerLive, SoundLeftInARingAtStopIsNotHeardInTheNextRun) {
  LiveScreen live;
  live.Start();
  live.DeliverTone(3);
  live.Run(30);  // one frame heard, two left in the ring
  ASSERT_TRUE(live.m->Stop());
  live.Start();
  live.Run(100);
  const std::vector<Push> sound = live.Pushes(Push::kAudio);
  ASSERT_GE(sound.size(), 4u);
  for (const Push& p : sound) EXPECT_EQ(p.data, std::vector<uint8_t>(kSoundFrameBytes, 0));
  EXPECT_TRUE(live.m->Stop());
}

// The microphone's entries (and its watch's) after the last one equal to `last`, at most `count`.
Entries After(const Entries& journal, const std::string& last, size_t count = SIZE_MAX) {
  Entries all;
  for (const std::string& e : journal) {
    if (e.rfind("mic ", 0) == 0 || e.rfind("watch ", 0) == 0) all.push_back(e);
  }
  auto it = std::find(all.rbegin(), all.rend(), last).base();
  return Entries(it, it + static_cast<long>(std::min<size_t>(count, all.end() - it)));
}

TEST(RtmpManagerLive, AMicrophoneThatGoesAwayIsOpenedAgainOnceItIsBack) {
  FakeWorld world;
  FakeNotify notify;
  ManagerPtr m = MakeManager(world, &notify);
  // The graph's ending is reported by each of its events: also while the capture is let go of.
  world.onMicStop = [&] { m->OnError("AudioCapture Get TimeStamp Erruser abortuser abort", 0); };
  ASSERT_TRUE(m->Start());
  // Waits until the host has heard the status that many times.
  const auto said = [&](const Status& status, long times = 1) {
    return testsupport::WaitUntil(
        [&] {
          const std::vector<Status> all = notify.Statuses();
          return std::count(all.begin(), all.end(), status) >= times;
        },
        std::chrono::seconds(10));
  };
  const auto tries = [&] {
    const Entries all = world.journal.Entries();
    return std::count(all.begin(), all.end(), "mic not found");
  };
  const Status lost{2, "Audio.Capture.Lost:Mic A"}, back{0, "Audio.Capture.Back:Mic A"};

  // Reports that leave the graph running change nothing.
  m->OnError("AudioCapture Get TimeStamp Err", 1);
  m->OnError("AudioCapture Run 错误", 0);
  // The graph ended while it ran: said once, and the capture let go of while the stream goes on.
  world.micPresent = false;
  m->OnError("AudioCapture Get TimeStamp Erruser abort", 0);
  ASSERT_TRUE(said(lost));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tries() >= 1; }, std::chrono::seconds(10)));
  // (It is looked for again every DeviceKeeper::kLookAgain besides.)
  EXPECT_EQ(After(world.journal.Entries(), "mic Start", 4),
            (Entries{"watch audio inputs", "mic Stop", "mic Release", "mic not found"}));
  // Each change of the inputs is a look for it; a device that is found but does not run is let
  // go of and looked for again.
  const long before = tries();
  ASSERT_TRUE(world.AudioInputsChanged());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tries() > before; }, std::chrono::seconds(10)));
  world.micStarts = false;
  world.micPresent = true;
  ASSERT_TRUE(world.AudioInputsChanged());
  const Entries runsNot{"mic created 0 Mic A 0/0 44100 2 16", "mic Start", "mic Stop",
                        "mic Release"};
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return After(world.journal.Entries(), "mic not found", 4) == runsNot; },
      std::chrono::seconds(10)));
  world.micStarts = true;
  world.AudioInputsChanged();  // unless a look of its own found it first
  ASSERT_TRUE(said(back));
  EXPECT_EQ(After(world.journal.Entries(), "mic Release"),
            (Entries{"mic created 0 Mic A 0/0 44100 2 16", "mic Start"}));
  // The watch ends with the look.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !world.AudioInputsChanged(); },
                                     std::chrono::seconds(10)));
  const std::vector<Status> statuses = notify.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), lost), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), back), 1);

  // It can go again; Stop while it is away ends the look at once.
  world.micPresent = false;
  m->OnError("user abort", 0);
  ASSERT_TRUE(said(lost, 2));
  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(world.AudioInputsChanged());
  const Entries all = world.journal.Entries();
  const Entries after(std::find(all.begin(), all.end(), "streamer Stop"), all.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), "mic Release"), 0);  // nothing left to let go
  // A report after Stop reaches no keeper.
  m->OnError("user abort", 0);
  EXPECT_EQ(notify.Statuses().back(), lost);

  // The next run keeps its microphone again.
  world.micPresent = true;
  ASSERT_TRUE(m->Start());
  m->OnError("user abort", 0);
  ASSERT_TRUE(said(back, 2));
  EXPECT_TRUE(m->Stop());
}

TEST(RtmpManagerLive, TheDesktopSoundsOutputDeviceIsSaidWhenNoneIsLeft) {
  FakeWorld world;
  FakeNotify notify;
  ManagerPtr m = MakeManager(world, &notify);
  ASSERT_TRUE(m->EnableDesktopAudio(true));
  ASSERT_TRUE(m->Start());
  // On the desktop capture's thread, as it moves from device to device.
  std::thread([&] {
    m->OnDeviceChanged("Phones");
    m->OnDeviceChanged(nullptr);
    m->OnDeviceChanged(nullptr);
    m->OnDeviceChanged("Speakers");
  }).join();
  // Off and on: a new run starts on a device, so none left is said again.
  ASSERT_TRUE(m->EnableDesktopAudio(false));
  ASSERT_TRUE(m->EnableDesktopAudio(true));
  m->OnDeviceChanged(nullptr);
  EXPECT_EQ(notify.Statuses(), (std::vector<Status>{{0, "Start.Audio.Capture.Suc"},
                                                    {0, "Desktop.Audio.Device:Phones"},
                                                    {2, "Desktop.Audio.NoDevice"},
                                                    {0, "Desktop.Audio.Device:Speakers"},
                                                    {2, "Desktop.Audio.NoDevice"}}));
  EXPECT_TRUE(m->Stop());
}

TEST(RtmpManagerLive, TheFirstKeyFrameDistanceComesFromTheAccountWhenUsable) {
  struct Case {
    int intervalSecond, fps;
    const char* want;
  };
  const Case cases[] = {
      {1, 10, "InitVideoEecoder 640x480 7 200000 30"},
      {2, 15, "InitVideoEecoder 640x480 7 200000 60"},
      // Beyond an int, zero or negative: the default account's (1 + 2) * 7.
      {1, INT_MAX, "InitVideoEecoder 640x480 7 200000 21"},
      {INT_MAX, 7, "InitVideoEecoder 640x480 7 200000 21"},
      {-2, 7, "InitVideoEecoder 640x480 7 200000 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeWorld world;
    UserInfo user;
    user.VDIntervalSecond = c.intervalSecond;
    user.VDFPS = c.fps;
    FakeNotify notify(&user);
    ManagerPtr m = MakeManager(world, &notify);
    ASSERT_TRUE(m->Start());
    EXPECT_TRUE(world.journal.Has(c.want));
    EXPECT_TRUE(m->Stop());
  }
}

TEST(RtmpManagerLive, WithoutAHostTheAccountDefaultsApply) {
  FakeWorld world;
  ManagerPtr m = MakeManager(world, nullptr);
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(world.journal.Has("InitVideoEecoder 640x480 7 200000 21"));
  ASSERT_TRUE(world.clock.Run(100, kEngineThreads));
  EXPECT_FALSE(world.streamer()->Pushes(Push::kVideo).empty());
  EXPECT_TRUE(m->Stop());
}

// A record file that ends on error (said by the streamer on its send thread) switches the
// manager's recording off as the presenter's switch would: the next run does not record unasked;
// also without a host to tell.
TEST(RtmpManagerLive, ARecordFileThatEndsOnErrorSwitchesRecordingOff) {
  for (const bool withHost : {true, false}) {
    SCOPED_TRACE(withHost ? "with a host" : "without a host");
    FakeWorld world;
    FakeNotify notify;
    ManagerPtr m = MakeManager(world, withHost ? &notify : nullptr);
    ASSERT_TRUE(m->Start());
    ASSERT_EQ(m->SetRecordFile("/rec/a.flv"), 0);
    ASSERT_EQ(m->EnableRecord(true), 0);
    const std::string said =
        FormatString(StatusCode::kRecordFailedFormat, "No space left on device");
    std::thread([&] { world.streamer()->notify()->OnStatus(kStatusError, said.c_str()); }).join();
    if (withHost) EXPECT_EQ(notify.Statuses().back(), (Status{kStatusError, said}));
    ASSERT_TRUE(m->Stop());
    ASSERT_TRUE(m->Start());
    EXPECT_TRUE(Contains(From(world.journal.Entries(), "streamer Release"),
                         {"SetRecordFile /rec/a.flv", "EnableRecord 0", "StartPublish"}));
    ASSERT_TRUE(m->Stop());
  }
}

// The host's account refresh stops and restarts publishing on a task thread while its window
// thread goes on setting things up: the calls take turns (clean under ThreadSanitizer), and every
// desktop sound capture the engine made is released exactly once.
TEST(RtmpManagerLive, HostCallsFromTwoThreadsTakeTurns) {
  FakeWorld world;
  world.journal.Silence();
  FakeNotify notify;
  // The engine threads run on the real clock, alongside the two host threads.
  ManagerPtr m(new RtmpManager(&notify, world.Factory(), nullptr));
  // The window thread's operations, each called in a burst so that it overlaps a Start or a Stop
  // on its own, not only its neighbours.
  const std::vector<std::function<void(int)>> operations = {
      [&](int i) { m->EnableDesktopAudio(i % 2 != 0); },
      [&](int i) { m->SetRtmpUrl("rtmp://127.0.0.1:1935", "live", i % 2 ? "a" : "b"); },
      [&](int i) { m->SetRecordFile(i % 2 ? "/rec/a.flv" : "/rec/b.flv"); },
      [&](int i) { m->EnableRecord(i % 2 != 0); },
      [&](int i) {
        m->SetVideoParams(i % 2 ? 640 : 320, i % 2 ? 360 : 180, 15, 300000, 0, 29, 29, 30);
      },
      [&](int i) { m->SetVideoBitrate(400000 + i, 0); },
      [&](int i) { m->SetAudioParams(44100, 2, 16, 64000 + i, 80, false); },
      [&](int) { m->SelectVideoDevice(0); },
      [&](int) { m->SelectAudioDevice(0); },
      [&](int i) {
        if (i > 0) return;  // every call hands out an array that lives as long as the manager
        const wchar_t** names = nullptr;
        unsigned count = 0;
        m->GetAudioDeviceNames(&names, &count);
      },
      [&](int i) {
        if (i % 2)
          m->SetSource(kSourceMediaFile, 0, "/videos/talk.mp4", 15, 29, 29, 30);
        else
          m->SetSource(kSourceScreen, 0, nullptr, 15, 29, 29, 30);
      },
      [&](int i) {
        m->SeekFile(i);
        m->PlayFile();
        m->GetFilePos();
      },
      [&](int i) { m->setCaptrueArea(320, 180, i, 0); },
      [&](int i) {
        m->EnableWindowCapture(i % 2 != 0);
        m->IsWindowCapture();
      },
  };
  constexpr int kBurst = 50;
  // Two seconds, and at least a few runs and rounds however loaded the machine; a bound on both
  // for a machine so loaded that it gets nowhere.
  constexpr int kMinRuns = 5;
  constexpr int kMinRounds = 2;
  const auto start = std::chrono::steady_clock::now();
  const auto enough = start + std::chrono::seconds(2);
  const auto deadline = start + std::chrono::seconds(60);
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  std::thread refresh([&] {
    while (!done) {
      if (m->Start()) ++runs;
      m->Stop();
    }
  });
  int rounds = 0;
  for (auto now = start; now < deadline && (now < enough || runs < kMinRuns || rounds < kMinRounds);
       now = std::chrono::steady_clock::now(), ++rounds) {
    for (const auto& operation : operations) {
      for (int i = 0; i < kBurst; ++i) operation(i);
    }
  }
  done = true;
  refresh.join();
  EXPECT_GE(runs, kMinRuns);
  EXPECT_GE(rounds, kMinRounds);
  m.reset();
  ASSERT_FALSE(world.desktopAudios.empty());
  for (const auto& desktop : world.desktopAudios) EXPECT_EQ(desktop->Releases(), 1);
}

// A host that calls back into the engine from inside a notify callback gets its failure value at
// once instead of waiting for a lock the engine holds; the refusal is logged once per operation.
TEST(RtmpManagerLive, CallsFromInsideCallbacksReturnAtOnce) {
  class CallingBack : public FakeNotify {
   public:
    std::function<void()> onStatus;  // set only while no other thread reports
    bool OnStatus(int level, const char* code) override {
      if (onStatus) onStatus();
      return FakeNotify::OnStatus(level, code);
    }
  };
  FakeWorld world;
  CallingBack notify;
  ManagerPtr m = MakeManager(world, &notify);
  m->SetRtmpUrl("rtmp://127.0.0.1:1935", "live", "show");
  std::vector<std::string> got;
  const auto callEverything = [&] {
    const wchar_t** names = nullptr;
    unsigned count = 0;
    got = {std::to_string(m->Start()),
           std::to_string(m->Stop()),
           std::to_string(m->EnableDesktopAudio(true)),
           std::to_string(m->SetRecordFile("/rec/x.flv")),
           std::to_string(m->EnableRecord(true)),
           std::to_string(m->SelectAudioDevice(0)),
           std::to_string(m->GetAudioDeviceNames(&names, &count)),
           std::to_string(m->PlayFile()),
           std::to_string(m->GetFilePos())};
    m->SetRtmpUrl("rtmp://elsewhere", "live", "other");
    m->SetSource(kSourceCamera, 0, nullptr, 5, 1, 1, 1);
    m->Release();
  };
  const std::vector<std::string> kAllRefused = {"0", "0", "0", "-1", "-1", "-1", "-1", "0", "-1"};

  // A status Start reports on the host's own thread, which holds the lock.
  notify.onStatus = [&] {
    notify.onStatus = nullptr;
    callEverything();
  };
  ASSERT_TRUE(m->Start());
  EXPECT_EQ(got, kAllRefused);
  const RtmpManager::Settings s = m->CurrentSettings();
  EXPECT_EQ(s.url, "rtmp://127.0.0.1:1935/live/show");
  EXPECT_EQ(s.sourceMode, kSourceScreen);
  EXPECT_FALSE(s.hasRecordPath);

  // A send thread reporting a lost connection while Stop, holding the lock, waits for it.
  world.onStreamerStop = [&](IVornManagerNotify* n) {
    std::thread sender([n] { n->OnStatus(kStatusError, StatusCode::kConnectFailed); });
    sender.join();
  };
  bool desktop = true;
  notify.onStatus = [&] { desktop = m->EnableDesktopAudio(true); };
  ASSERT_TRUE(m->Stop());
  EXPECT_FALSE(desktop);
  EXPECT_FALSE(world.journal.Has("desktop created"));

  // With the lock free an engine thread's callback may set things, but never start or stop.
  world.onStreamerStop = nullptr;
  int selected = -1;
  bool started = true;
  notify.onStatus = [&] {
    selected = m->SelectAudioDevice(0);
    started = m->Start();
  };
  std::thread reporter([&] { world.streamer()->notify()->OnStatus(kStatusInfo, "x"); });
  reporter.join();
  notify.onStatus = nullptr;
  EXPECT_EQ(selected, 0);
  EXPECT_FALSE(started);
  EXPECT_FALSE(m->Stop());  // nothing runs

  std::ifstream log(LogWriter::CurrentPath());
  int refusals = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("RtmpManager::EnableDesktopAudio: called from inside a notify callback") !=
        std::string::npos) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1);
}

}  // namespace
