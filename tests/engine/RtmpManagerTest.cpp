/*
 * Checks RtmpManager's settings, device lists and callbacks against small fakes, without a real
 * engine. Each test builds a manager through MakeManager, passing an EngineFactory whose callbacks
 * hand out the fakes, and reads the result back through CurrentSettings or the fakes' records.
 * FakeDeviceList and FakeDesktopAudio append to a shared Journal, so a test can check the order of
 * starts, stops and releases. That includes the releases made when ManagerPtr destroys the
 * manager. FakeNotify keeps every message and status the manager posts, so whole sequences can be
 * compared at once.
 */
#include "engine/RtmpManager.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/DesktopAudioCapture.h"
#include "engine/IDeviceList.h"

namespace {

// Everything the fakes see, in order, so that a test can check what happened and when.
using Journal = std::vector<std::string>;

// Keeps each message and status in arrival order and accepts them all; it has no user info to
// give.
class FakeNotify : public IVornManagerNotify {
 public:
  std::vector<std::pair<int, std::string>> statuses;
  std::vector<std::string> messages;
  bool OnMessage(const char* json) override {
    messages.emplace_back(json);
    return true;
  }
  bool OnStatus(int level, const char* code) override {
    statuses.emplace_back(level, code);
    return true;
  }
  UserInfo* GetUserInfo() override { return nullptr; }
};

// Serves fixed name lists by index; the device test relies on index 0 being read for video, 1 for
// audio and 2 for render devices.
class FakeDeviceList : public IDeviceList {
 public:
  FakeDeviceList(Journal* journal, std::vector<std::vector<std::wstring>> lists)
      : journal_(journal), lists_(std::move(lists)) {}
  const std::vector<std::wstring>* GetListByCategory(const GUID&) override { return nullptr; }
  const std::vector<std::wstring>* GetList(int kind) override {
    // With three lists, a kind of 3 or -1 yields nullptr, as the manager would see from a kind it
    // lacks.
    if (kind < 0 || kind >= static_cast<int>(lists_.size())) return nullptr;
    // The list's own vector changes at the next call: the manager must copy.
    current_ = lists_[static_cast<size_t>(kind)];
    return &current_;
  }
  // Deleting itself here means the journal entry marks the end of its life; a second Release would
  // act on a freed object.
  void Release() override {
    journal_->push_back("devices released");
    delete this;
  }

 private:
  Journal* journal_;
  std::vector<std::vector<std::wstring>> lists_;
  std::vector<std::wstring> current_;
};

// Like the real capture, refuses a second Start while started.
class FakeDesktopAudio : public IDesktopAudioCapture {
 public:
  // startResult is what every Start returns while stopped, so a failing fake keeps failing on each
  // retry.
  FakeDesktopAudio(Journal* journal, int startResult) : journal_(journal), start_(startResult) {}
  int EnumerateDevices(std::vector<std::wstring>*) override { return 0; }
  int SelectDevice(const wchar_t*) override { return 0; }
  int Start() override {
    journal_->push_back("desktop start");
    if (started_) return CDesktopAudioCapture::kAlreadyStarted;
    // Only a zero result counts as started, so a failed Start leaves the next Start free to try
    // again.
    started_ = start_ == 0;
    return start_;
  }
  int Stop() override {
    journal_->push_back("desktop stop");
    started_ = false;
    return 0;
  }
  void Release() override {
    journal_->push_back("desktop released");
    delete this;
  }

 private:
  Journal* journal_;
  int start_;
  bool started_ = false;
};

// The manager is ended through Release rather than delete, so unique_ptr has to call it.
struct ManagerDeleter {
  void operator()(RtmpManager* m) const { m->Release(); }
};
using ManagerPtr = std::unique_ptr<RtmpManager, ManagerDeleter>;

// An empty factory gives the manager neither a device list nor a desktop capture, which the
// "without" tests rely on.
ManagerPtr MakeManager(IVornManagerNotify* notify, EngineFactory factory = {}) {
  return ManagerPtr(new RtmpManager(notify, std::move(factory)));
}

// apply runs on a fresh manager, and check then sees the settings that result.
struct SetterCase {
  const char* name;
  std::function<void(RtmpManager&)> apply;
  std::function<void(const RtmpManager::Settings&)> check;
};

TEST(RtmpManager, SettersKeepCorrectAndStoreTheirValues) {
  using S = RtmpManager::Settings;
  const std::vector<SetterCase> cases = {
      {"defaults", [](RtmpManager&) {},
       [](const S& s) {
         EXPECT_EQ(s.outWidth, 640);
         EXPECT_EQ(s.outHeight, 480);
         EXPECT_EQ(s.captureWidth, 640);
         EXPECT_EQ(s.captureHeight, 480);
         EXPECT_EQ(s.captureRect.right, 640);
         EXPECT_EQ(s.captureRect.bottom, 480);
         EXPECT_EQ(s.fps, 7);
         EXPECT_EQ(s.videoBitrate, 200000);
         EXPECT_EQ(s.q1, 29);
         EXPECT_EQ(s.q2, 29);
         EXPECT_EQ(s.gop, 3);
         // 640 * 480 * 3 bytes of 24-bit pixels.
         EXPECT_EQ(s.frameBufferSize, 921600);
         EXPECT_EQ(s.header.biSize, 40u);
         EXPECT_EQ(s.header.biWidth, 640);
         EXPECT_EQ(s.header.biHeight, 480);
         EXPECT_EQ(s.header.biPlanes, 1);
         EXPECT_EQ(s.header.biBitCount, 24);
         EXPECT_EQ(s.header.biSizeImage, 921600u);
         EXPECT_FALSE(s.preview);
         EXPECT_EQ(s.sampleRate, 44100);
         EXPECT_EQ(s.channels, 2);
         EXPECT_EQ(s.bitsPerSample, 16);
         EXPECT_EQ(s.audioBitrate, 36000);
         // 44100 samples * 2 channels * 16 bits / 8.
         EXPECT_EQ(s.bytesPerSecond, 176400);
         EXPECT_EQ(s.volume, 100);
         EXPECT_FALSE(s.mute);
         EXPECT_TRUE(s.screenPublish);
         EXPECT_FALSE(s.mirror);
         EXPECT_EQ(s.sourceMode, kSourceScreen);
         EXPECT_FALSE(s.hasRecordPath);
       }},
      {"width 0 keeps the width; bit rate 1 becomes 64000; gop 0 is three seconds",
       [](RtmpManager& m) { m.SetVideoParams(0, 360, 10, 1, 0, -1, -5, 0); },
       [](const S& s) {
         EXPECT_EQ(s.outWidth, 640);
         EXPECT_EQ(s.outHeight, 360);
         EXPECT_EQ(s.captureWidth, 640);
         EXPECT_EQ(s.captureHeight, 360);
         EXPECT_EQ(s.fps, 10);
         // A rate of 1 is raised to 64000, while a rate of 0 (next case) is stored as it is.
         EXPECT_EQ(s.videoBitrate, 64000);
         EXPECT_EQ(s.q1, 29);
         EXPECT_EQ(s.q2, 29);
         // A gop of 0 becomes three seconds of pictures: 3 * 10 fps = 30.
         EXPECT_EQ(s.gop, 30);
         EXPECT_EQ(s.frameBufferSize, 691200);  // ((640 * 360 + 1) * 3) & ~3
         EXPECT_EQ(s.header.biHeight, 360);
         EXPECT_EQ(s.header.biSizeImage, 691200u);
       }},
      {"height and rate of 0 keep the old size and rate; bit rate 0 stays; a window turns "
       "preview on",
       [](RtmpManager& m) { m.SetVideoParams(800, 0, 0, 0, 0x2a00001, 20, 25, 5); },
       [](const S& s) {
         EXPECT_EQ(s.outWidth, 640);
         EXPECT_EQ(s.outHeight, 480);
         EXPECT_EQ(s.fps, 7);
         EXPECT_EQ(s.videoBitrate, 0);
         EXPECT_EQ(s.q1, 20);
         EXPECT_EQ(s.q2, 25);
         EXPECT_EQ(s.gop, 5);
         EXPECT_EQ(s.previewWindow, WindowHandle{0x2a00001});
         EXPECT_TRUE(s.preview);
         EXPECT_EQ(s.frameBufferSize, 921600);
       }},
      {"negative sizes and rate keep the old ones; gop falls back on the kept rate",
       [](RtmpManager& m) { m.SetVideoParams(-4, -8, -1, -100, 0, 0, 0, -2); },
       [](const S& s) {
         EXPECT_EQ(s.outWidth, 640);
         EXPECT_EQ(s.outHeight, 480);
         EXPECT_EQ(s.fps, 7);
         // A negative bit rate is not corrected here, unlike a rate of 1.
         EXPECT_EQ(s.videoBitrate, -100);
         // The gop of -2 falls back on three seconds of the kept 7 fps: 21.
         EXPECT_EQ(s.gop, 21);
         EXPECT_EQ(s.frameBufferSize, 921600);
       }},
      {"a huge picture keeps the old size, at once",
       [](RtmpManager& m) { m.SetVideoParams(30000, 20000, 30, 500000, 0, 29, 29, 60); },
       [](const S& s) {
         EXPECT_EQ(s.outWidth, 640);
         EXPECT_EQ(s.outHeight, 480);
         EXPECT_EQ(s.frameBufferSize, 921600);
         EXPECT_EQ(s.fps, 30);
         EXPECT_EQ(s.videoBitrate, 500000);
       }},
      {"audio bit rate below the range",
       [](RtmpManager& m) { m.SetAudioParams(48000, 1, 8, 8000, 0, true); },
       [](const S& s) {
         // 8000 is raised to the lowest allowed rate, 16000.
         EXPECT_EQ(s.audioBitrate, 16000);
         EXPECT_EQ(s.sampleRate, 48000);  // stored, though the sound chain stays 44100/2/16
         EXPECT_EQ(s.channels, 1);
         EXPECT_EQ(s.bitsPerSample, 8);
         // 48000 samples * 1 channel * 8 bits / 8.
         EXPECT_EQ(s.bytesPerSecond, 48000);
         // A volume of 0 is stored as given here, unlike SetVolume, which keeps the last volume
         // when muting.
         EXPECT_EQ(s.volume, 0);
         EXPECT_TRUE(s.mute);
       }},
      {"audio bit rate above the range",
       [](RtmpManager& m) { m.SetAudioParams(44100, 2, 16, 200000, 80, false); },
       [](const S& s) {
         // 200000 is capped at 98304.
         EXPECT_EQ(s.audioBitrate, 98304);
         EXPECT_EQ(s.volume, 80);
       }},
      {"publish point: the application's query is cut",
       [](RtmpManager& m) { m.SetRtmpUrl("rtmp://h:1935", "live?x=1", "s?vhost=v"); },
       [](const S& s) {
         EXPECT_EQ(s.server, "rtmp://h:1935");
         // Only the application loses its query; the stream keeps "?vhost=v", and url joins the
         // three parts with slashes.
         EXPECT_EQ(s.app, "live");
         EXPECT_EQ(s.stream, "s?vhost=v");
         EXPECT_EQ(s.url, "rtmp://h:1935/live/s?vhost=v");
       }},
      {"publish point without a server keeps the old server and the whole application",
       [](RtmpManager& m) {
         m.SetRtmpUrl("rtmp://h", "live", "a");
         // With no server given, the application keeps its query: the cut happens only when a
         // server comes with it.
         m.SetRtmpUrl(nullptr, "live?x=1", "s");
       },
       [](const S& s) {
         EXPECT_EQ(s.server, "rtmp://h");
         EXPECT_EQ(s.app, "live?x=1");
         EXPECT_EQ(s.stream, "s");
       }},
      {"capture area lowered to multiples of 4",
       [](RtmpManager& m) { m.setCaptrueArea(643, 482, 10, 20); },
       [](const S& s) {
         // 643 and 482 drop to 640 and 480, and the rectangle runs from 10,20 to 10 + 640, 20 +
         // 480.
         EXPECT_EQ(s.captureWidth, 640);
         EXPECT_EQ(s.captureHeight, 480);
         EXPECT_EQ(s.captureRect.left, 10);
         EXPECT_EQ(s.captureRect.top, 20);
         EXPECT_EQ(s.captureRect.right, 650);
         EXPECT_EQ(s.captureRect.bottom, 500);
       }},
      {"volume slider at 0 mutes and keeps the last volume",
       [](RtmpManager& m) {
         m.SetVolume(40, false);
         // Muting with the slider at 0 leaves the stored volume at 40, so unmuting can bring it
         // back.
         m.SetVolume(0, true);
       },
       [](const S& s) {
         EXPECT_EQ(s.volume, 40);
         EXPECT_TRUE(s.mute);
       }},
      {"volume back up unmutes",
       [](RtmpManager& m) {
         m.SetVolume(0, true);
         m.SetVolume(55, false);
       },
       [](const S& s) {
         EXPECT_EQ(s.volume, 55);
         EXPECT_FALSE(s.mute);
       }},
      {"camera source stores its encoder settings unchecked",
       [](RtmpManager& m) { m.SetSource(kSourceCamera, 5, nullptr, 15, -3, 40, 0); },
       [](const S& s) {
         EXPECT_EQ(s.sourceMode, kSourceCamera);
         EXPECT_EQ(s.fps, 15);
         EXPECT_EQ(s.q1, -3);
         EXPECT_EQ(s.q2, 40);
         EXPECT_EQ(s.gop, 0);
       }},
      {"media-file source keeps its path; a rate of 0 keeps the old rate",
       [](RtmpManager& m) { m.SetSource(kSourceMediaFile, 0, "/videos/talk.mp4", 0, 29, 29, 9); },
       [](const S& s) {
         EXPECT_EQ(s.sourceMode, kSourceMediaFile);
         EXPECT_EQ(s.mediaPath, "/videos/talk.mp4");
         EXPECT_EQ(s.fps, 7);
         EXPECT_EQ(s.gop, 9);
       }},
      {"switches",
       [](RtmpManager& m) {
         m.SetVideoBitrate(300000, 5);
         m.SetScreenPublish(false);
         m.SetMirrorImage(true);
         m.EnablePreview(true);
         m.SetDenoise(true);
         m.SetAGC(true);
       },
       [](const S& s) {
         EXPECT_EQ(s.videoBitrate, 300000);
         EXPECT_EQ(s.vbrQuality, 5);
         EXPECT_FALSE(s.screenPublish);
         EXPECT_TRUE(s.mirror);
         EXPECT_TRUE(s.preview);
         EXPECT_TRUE(s.denoise);
         EXPECT_TRUE(s.agc);
       }},
  };
  // A new notify and manager for each case keep one case's changes out of the next.
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNotify notify;
    ManagerPtr m = MakeManager(&notify);
    c.apply(*m);
    c.check(m->CurrentSettings());
  }
}

// Sizes and bit rates that the encoder cannot take never get as far as going live.
TEST(RtmpManager, OutputSizesAndBitRatesTheEncoderCanTake) {
  struct Case {
    int width, height;
    int wantWidth, wantHeight;
  };
  // The first row shows the rounding: 641 x 361 becomes 640 x 360, so biSizeImage becomes 640 *
  // 360 * 3 = 691200.
  const Case sizes[] = {
      {641, 361, 640, 360},      // odd sides are made even
      {17, 17, 16, 16},          // the smallest
      {4097, 2305, 4096, 2304},  // the largest
      {15, 480, 1280, 720},      // below 16, beyond 4096 x 2304, or negative:
                                 // the size before stays
      {640, 14, 1280, 720},
      {4098, 720, 1280, 720},
      {1280, 2306, 1280, 720},
      {1280, -720, 1280, 720},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // No notify is needed: size checks post no status.
    ManagerPtr m = MakeManager(nullptr);
    // A first size of 1280 x 720 differs from the default, so a refused size shows up as 1280 x
    // 720 rather than 640 x 480.
    m->SetVideoParams(1280, 720, 25, 1000000, 0, 29, 29, 50);
    m->SetVideoParams(c.width, c.height, 25, 1000000, 0, 29, 29, 50);
    const RtmpManager::Settings s = m->CurrentSettings();
    EXPECT_EQ(s.outWidth, c.wantWidth);
    EXPECT_EQ(s.outHeight, c.wantHeight);
    EXPECT_EQ(s.header.biWidth, c.wantWidth);
    EXPECT_EQ(s.header.biSizeImage, uint32_t(c.wantWidth * c.wantHeight * 3));
  }

  // Up to 100 Mbit/s; a higher rate keeps the one before.
  ManagerPtr m = MakeManager(nullptr);
  m->SetVideoParams(640, 480, 25, 100000000, 0, 29, 29, 50);
  EXPECT_EQ(m->CurrentSettings().videoBitrate, 100000000);
  // One bit over the limit is refused as a whole, so the stored rate stays at 100000000.
  m->SetVideoParams(640, 480, 25, 100000001, 0, 29, 29, 50);
  EXPECT_EQ(m->CurrentSettings().videoBitrate, 100000000);
  m->SetVideoBitrate(800000, 0);
  // SetVideoBitrate applies the same limit: INT_MAX leaves 800000.
  m->SetVideoBitrate(INT_MAX, 0);
  EXPECT_EQ(m->CurrentSettings().videoBitrate, 800000);

  // A capture area reaching past the largest coordinate ends there instead of wrapping round.
  m->setCaptrueArea(1000, 1000, INT_MAX - 10, INT_MIN);
  const RECT rect = m->CurrentSettings().captureRect;
  // INT_MAX - 10 + 1000 would pass INT_MAX, so right stops at INT_MAX; bottom is INT_MIN + 1000,
  // with no overflow to handle.
  EXPECT_EQ(rect.right, INT_MAX);
  EXPECT_EQ(rect.bottom, INT_MIN + 1000);
}

// Without a facade or capture objects, every file, publish and window-capture call reports failure
// instead of acting.
TEST(RtmpManager, WithoutTheOptionalObjectsOperationsFail) {
  FakeNotify notify;
  ManagerPtr m = MakeManager(&notify);
  EXPECT_FALSE(m->Start());
  EXPECT_FALSE(m->Stop());
  EXPECT_FALSE(m->PlayFile());
  EXPECT_FALSE(m->PauseFile());
  EXPECT_FALSE(m->StopFile());
  int64_t start = 7, seconds = 7;
  EXPECT_FALSE(m->GetFileDuration(&start, &seconds));
  EXPECT_FALSE(m->SeekFile(1000));
  // -1 stands for "no position" with no file source.
  EXPECT_EQ(m->GetFilePos(), -1);
  EXPECT_FALSE(m->IsWindowCapture());
  m->EnableWindowCapture(true);
  // The switch and window are taken, but window capture still reads false without an engine behind
  // it.
  m->SetCaptureWindow(0x400001);
  EXPECT_FALSE(m->IsWindowCapture());
  // No facade yet: refused, but the path and switch are kept for the next Start.
  EXPECT_EQ(m->SetRecordFile("/rec/a.flv"), -1);
  EXPECT_EQ(m->EnableRecord(true), -1);
  RtmpManager::Settings s = m->CurrentSettings();
  EXPECT_TRUE(s.hasRecordPath);
  EXPECT_EQ(s.recordPath, "/rec/a.flv");
  EXPECT_TRUE(s.record);
  // None of these refusals reaches the host as a status.
  EXPECT_TRUE(notify.statuses.empty());
}

TEST(RtmpManager, DeviceNamesAndIdentityAmongSameNamedDevices) {
  Journal journal;
  EngineFactory factory;
  // The manager asks for its device list without a listener.
  factory.deviceList = [&](IDeviceListNotfiy* notify) -> IDeviceList* {
    EXPECT_EQ(notify, nullptr);
    // Two devices share the name Cam, which the nameId and nameSum checks below depend on.
    return new FakeDeviceList(&journal, {{L"Cam", L"Mic", L"Cam"}, {L"Line", L"Mic"}, {L"Spk"}});
  };
  FakeNotify notify;
  ManagerPtr m = MakeManager(&notify, factory);

  const wchar_t** names = nullptr;
  unsigned count = 99;
  ASSERT_EQ(m->GetVideoDeviceNames(&names, &count), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(names[0], L"Cam");
  EXPECT_STREQ(names[1], L"Mic");
  EXPECT_STREQ(names[2], L"Cam");
  // An array already in hand: nothing done, the count left alone.
  unsigned again = 42;
  // A non-null array already in hand is left as it is and reported as success, so count keeps 42.
  EXPECT_EQ(m->GetVideoDeviceNames(&names, &again), 0);
  EXPECT_EQ(again, 42u);
  const wchar_t** audio = nullptr;
  ASSERT_EQ(m->GetAudioDeviceNames(&audio, &count), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(audio[1], L"Mic");
  const wchar_t** render = nullptr;
  ASSERT_EQ(m->GetRenderDeviceNames(&render, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(render[0], L"Spk");

  // Position 2 is the second of the two Cams: nameId 1 is its place among them, and nameSum 2 is
  // how many there are.
  ASSERT_EQ(m->SelectVideoDevice(2), 0);
  EXPECT_EQ(m->VideoDevice().position, 2);
  EXPECT_EQ(m->VideoDevice().nameId, 1);
  EXPECT_EQ(m->VideoDevice().nameSum, 2);
  // Mic is the only device of its name: nameId 0, nameSum 1.
  ASSERT_EQ(m->SelectVideoDevice(1), 0);
  EXPECT_EQ(m->VideoDevice().nameId, 0);
  EXPECT_EQ(m->VideoDevice().nameSum, 1);
  // Both -1 and 3 lie outside the three entries and are refused.
  EXPECT_EQ(m->SelectVideoDevice(-1), -1);
  EXPECT_EQ(m->SelectVideoDevice(3), -1);
  EXPECT_EQ(m->VideoDevice().position, 1);  // the old choice stays
  // The camera source picks its device through SetSource.
  m->SetSource(kSourceCamera, 0, nullptr, 7, 29, 29, 3);
  EXPECT_EQ(m->VideoDevice().position, 0);
  EXPECT_EQ(m->VideoDevice().nameSum, 2);
  ASSERT_EQ(m->SelectAudioDevice(1), 0);
  EXPECT_EQ(m->AudioDevice().nameSum, 1);
  // The render list holds one device, so position 1 is out of range.
  EXPECT_EQ(m->SelectRenderDevice(1), -1);
  EXPECT_EQ(m->SelectRenderDevice(0), 0);

  // Destroying the manager releases the device list exactly once, and nothing else reaches the
  // journal.
  m.reset();
  EXPECT_EQ(journal, Journal{"devices released"});
}

TEST(RtmpManager, WithoutADeviceListEveryListIsEmpty) {
  FakeNotify notify;
  ManagerPtr m = MakeManager(&notify);
  const wchar_t** names = nullptr;
  unsigned count = 5;
  ASSERT_EQ(m->GetVideoDeviceNames(&names, &count), 0);
  EXPECT_EQ(count, 0u);
  // Even an empty list comes back as a non-null array with a count of 0.
  EXPECT_NE(names, nullptr);
  // A null place for the array is refused with -1.
  EXPECT_EQ(m->GetAudioDeviceNames(nullptr, &count), -1);
  EXPECT_EQ(m->SelectVideoDevice(0), -1);
  EXPECT_EQ(m->SelectAudioDevice(0), -1);
}

TEST(RtmpManager, MediaFileEndSendsTheEngineMessage) {
  FakeNotify notify;
  ManagerPtr m = MakeManager(&notify);
  // The manager itself listens to the media-file source.
  ITuvoCaptureNotify* source = m.get();
  source->OnTuvoCapturePlayComplete();
  // Each end is passed on; a repeated end is not filtered out.
  source->OnTuvoCapturePlayComplete();
  const std::string want =
      "{\n   \"cmd\" : \"OnTuvoCapturePlayComplete\",\n   \"params\" : null\n}\n";
  EXPECT_EQ(notify.messages, (std::vector<std::string>{want, want}));

  ManagerPtr quiet = MakeManager(nullptr);
  // With no notify the end is dropped without a crash.
  static_cast<ITuvoCaptureNotify*>(quiet.get())->OnTuvoCapturePlayComplete();  // nobody to tell
}

TEST(RtmpManager, CameraMessagesBecomeStatuses) {
  FakeNotify notify;
  ManagerPtr m = MakeManager(&notify);
  IVideoCaptureNotify* camera = m.get();
  // The "%s" is passed on as literal text, not used as a format.
  EXPECT_TRUE(camera->OnHDVideoCapNotify("device lost 100%s", 0));
  EXPECT_TRUE(camera->OnHDVideoCapNotify("format changed", 1));
  EXPECT_TRUE(camera->OnHDVideoCapNotify("other", 7));
  using Status = std::pair<int, std::string>;
  // The three calls yield exactly these three statuses, in this order.
  EXPECT_EQ(notify.statuses,
            (std::vector<Status>{
                {2, "device lost 100%s"}, {2, "Video.Capture.Error"}, {1, "format changed"}}));

  ManagerPtr quiet = MakeManager(nullptr);
  // The camera callback reports success even when there is no one to tell.
  EXPECT_TRUE(static_cast<IVideoCaptureNotify*>(quiet.get())->OnHDVideoCapNotify("x", 0));
}

TEST(RtmpManager, DesktopSoundCaptureLifeCycle) {
  Journal journal;
  int creations = 0;
  int startResult = 0;
  EngineFactory factory;
  // The first creation fails; a later switch tries again.
  factory.desktopAudio = [&](IDesktopAudioCaptureNotify* listener) -> IDesktopAudioCapture* {
    EXPECT_NE(listener, nullptr);
    if (++creations == 1) return nullptr;
    return new FakeDesktopAudio(&journal, startResult);
  };
  FakeNotify notify;
  ManagerPtr m = MakeManager(&notify, factory);

  // Creation fails, yet the switch is stored, as the next line shows.
  EXPECT_FALSE(m->EnableDesktopAudio(true));
  EXPECT_TRUE(m->CurrentSettings().desktopAudio);
  // The second creation succeeds and starts the capture: the first "desktop start".
  EXPECT_TRUE(m->EnableDesktopAudio(true));
  // The host switches it on twice (before going live and when publishing starts): the running
  // capture is left alone.
  EXPECT_TRUE(m->EnableDesktopAudio(true));
  // The switch is now off and the capture stopped, but the object is kept for reuse.
  EXPECT_TRUE(m->EnableDesktopAudio(false));
  EXPECT_FALSE(m->CurrentSettings().desktopAudio);
  EXPECT_TRUE(m->EnableDesktopAudio(false));  // stopped already: nothing to stop
  // The kept object is started again; no third creation happens, so creations stays 2.
  EXPECT_TRUE(m->EnableDesktopAudio(true));
  EXPECT_TRUE(m->EnableDesktopAudio(true));
  EXPECT_EQ(creations, 2);
  // Released while idle: the running capture is stopped and released with the manager, so its
  // thread can no longer call into a destroyed object.
  m.reset();
  // The second switch-on at 487 adds no start, and the manager's release adds one stop before the
  // capture's release.
  EXPECT_EQ(journal, (Journal{"desktop start", "desktop stop", "desktop start", "desktop stop",
                              "desktop released"}));
}

// A capture that is created but fails to start is reported as a failed switch.
TEST(RtmpManager, DesktopSoundThatDoesNotStartIsReported) {
  Journal journal;
  EngineFactory factory;
  factory.desktopAudio = [&](IDesktopAudioCaptureNotify*) -> IDesktopAudioCapture* {
    return new FakeDesktopAudio(&journal, /*startResult=*/1);
  };
  ManagerPtr m = MakeManager(nullptr, factory);
  EXPECT_FALSE(m->EnableDesktopAudio(true));
  // Switching off after a failed start still succeeds.
  EXPECT_TRUE(m->EnableDesktopAudio(false));
}

}  // namespace
